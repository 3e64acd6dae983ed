#include "tray/webui/webui.h"

#include <gtest/gtest.h>

namespace qv::webui {
namespace {

const std::string kPolicyLine = std::string("Content-Security-Policy: ") + kContentPolicy;

TEST(WebUI, AssetAnswers) {
  FileSet files = {{"checks.html", "<p>c</p>"},
                   {"l10n/zh-Hans.json", "{}"},
                   {"page.html", "p"},
                   {"pic.PNG", "x"},
                   {"a.js", "1"},
                   {"noext", "n"},
                   {"dir.v1/file", "f"}};
  struct {
    const char* url;
    int status;
    const char* type;  // "" for a 404
  } cases[] = {
      {"https://app.qv.invalid/checks.html?run=1", 200, "text/html; charset=utf-8"},
      {"https://app.qv.invalid/l10n/zh-Hans.json", 200, "application/json; charset=utf-8"},
      {"https://app.qv.invalid/a.js#frag", 200, "text/javascript; charset=utf-8"},
      {"https://app.qv.invalid/pic.PNG", 200, "application/octet-stream"},
      {"https://app.qv.invalid/noext", 200, "application/octet-stream"},
      {"https://app.qv.invalid/dir.v1/file", 200, "application/octet-stream"},
      {"https://app.qv.invalid/l10n", 404, ""},
      {"https://app.qv.invalid/l10n/", 404, ""},
      {"https://app.qv.invalid/../x", 404, ""},
      {"https://app.qv.invalid/a//b", 404, ""},
      {"https://app.qv.invalid/a\\b", 404, ""},
      {"https://app.qv.invalid/a%5Cb", 404, ""},
      {"https://app.qv.invalid/./a.js", 404, ""},
      {"https://app.qv.invalid/", 404, ""},
      {"https://app.qv.invalid", 404, ""},
      {"https://app.qv.invalid/PAGE.HTML", 404, ""},
      {"https://app.qv.invalid/missing.html", 404, ""},
      {"https://other.invalid/a.js", 404, ""},
      {"http://app.qv.invalid/a.js", 404, ""},
      {"https://app.qv.invalid:443/a.js", 404, ""},
      {"https://u@app.qv.invalid/a.js", 404, ""},
      {"https:app.qv.invalid/a.js", 404, ""},
      {"::not a url", 404, ""},
  };
  for (auto& c : cases) {
    auto a = ServeUIAsset(files, c.url);
    EXPECT_EQ(a.Status, c.status) << c.url;
    if (c.status == 404) {
      EXPECT_EQ(a.Reason, "Not Found");
      EXPECT_EQ(a.Headers, "Cache-Control: no-store") << c.url;
      EXPECT_TRUE(a.Body.empty());
    } else {
      EXPECT_EQ(a.Reason, "OK");
      EXPECT_EQ(a.Headers,
                std::string("Content-Type: ") + c.type + "\r\n" + kPolicyLine + "\r\nCache-Control: no-store")
          << c.url;
      EXPECT_FALSE(a.Body.empty());
    }
  }
}

TEST(WebUI, Scripts) {
  EXPECT_EQ(WebBootstrapScript("zh-Hans"), "window.qvLanguage = \"zh-Hans\";");
  EXPECT_EQ(WebEmitScript("status", base::Json::object()), "window.qv && window.qv.emit(\"status\", {})");
  EXPECT_EQ(DiagnosticsEntry("logs", "core exited"), "checks.html?page=logs&highlight=core+exited");
  EXPECT_EQ(DiagnosticsEntry("logs", ""), "checks.html?page=logs");
  EXPECT_EQ(DiagnosticsEntry("checks", "x"), "checks.html?run=1");
}

TEST(WebUI, EmbeddedSetHasTheKit) {
  auto& files = EmbeddedFiles();
  for (const char* f : {"bridge-contract.json", "bridge.js", "page.js", "l10n.js", "sheet.js", "gauges.js",
                        "actions.js", "guardian.model.js", "page.css", "cards.css", "hello.html", "hello.css",
                        "hello.js", "l10n/zh-Hans.json"})
    EXPECT_TRUE(files.count(f)) << f;
  // Every page's own policy matches the one its answers carry.
  for (auto& [path, body] : files)
    if (path.size() > 5 && path.substr(path.size() - 5) == ".html")
      EXPECT_NE(body.find(kContentPolicy), std::string_view::npos) << path;
}

}  // namespace
}  // namespace qv::webui
