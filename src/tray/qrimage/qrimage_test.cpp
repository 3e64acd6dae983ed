/*
 * Checks the drawing and the encoding apart. The first test feeds QRSVGBytes a hand-made pattern
 * and compares the whole SVG; the second decodes the URIs of real codes and checks their sizes,
 * then expects an error for text that is too long.
 */
#include "tray/qrimage/qrimage.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"

namespace qv::qrimage {
namespace {

TEST(QR, RunsOfOneRow) {
  // Dark at columns 0, 1, 2 and 5 of row 0.
  auto svg = QRSVGBytes(6, [](int x, int y) { return y == 0 && (x <= 2 || x == 5); });
  // 6 modules and 8 of margin make 14, times 8 px is 112. Column 5 lands at x = 9.
  EXPECT_EQ(svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"112\" height=\"112\" viewBox=\"0 0 14 14\" "
            "shape-rendering=\"crispEdges\"><rect width=\"14\" height=\"14\" fill=\"#fff\"/>"
            "<path fill=\"#000\" d=\"M4 4h3v1h-3zM9 4h1v1h-1z\"/></svg>");
}

TEST(QR, DataURIOfRealCodes) {
  for (std::string text :
       {std::string("hi"), std::string(), std::string("qv://join?c=") + std::string(60, 'x')}) {
    auto uri = QRDataURI(text);
    ASSERT_TRUE(uri.ok()) << text << ": " << uri.error().Message();
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_EQ(uri->rfind(prefix, 0), 0u);
    auto svg = base::Base64Decode(uri->substr(prefix.size()));
    ASSERT_TRUE(svg.ok());
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(*svg, m, std::regex("width=\"(\\d+)\" height=\"\\d+\" viewBox=\"0 0 (\\d+) ")));
    int n = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[1]), 8 * n);
    EXPECT_EQ((n - 8 - 17) % 4, 0) << "a QR size is 17 + 4 x version";
    if (text.size() < 5) EXPECT_EQ(n, 29) << "version 1: 21 modules and the quiet zone";
  }
  // Version 40 at level M holds 2331 bytes, so 8000 cannot fit.
  EXPECT_FALSE(QRDataURI(std::string(8000, 'x')).ok());
}

}  // namespace
}  // namespace qv::qrimage
