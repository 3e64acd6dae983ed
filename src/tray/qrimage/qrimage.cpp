/*
 * Turns text into a QR code and the code into an SVG data URI. QRDataURI has libqrencode build the
 * module matrix, hands QRSVGBytes a callback that reads it, and Base64-encodes the drawing.
 * QRSVGBytes knows nothing of the encoder, so a plain predicate is enough to test it.
 */
#include "tray/qrimage/qrimage.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/format.h"

namespace qv::qrimage {

std::string QRSVGBytes(int size, const std::function<bool(int, int)>& dark) {
  // Four light modules on each side: a 21-module code gives n = 29, drawn 232 px wide.
  int n = size + 8;
  std::string out = base::Sprintf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "shape-rendering=\"crispEdges\"><rect width=\"%d\" height=\"%d\" fill=\"#fff\"/><path fill=\"#000\" "
      "d=\"",
      8 * n, 8 * n, n, n, n, n);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size;) {
      if (!dark(x, y)) {
        ++x;
        continue;
      }
      // Dark neighbours join into one rectangle; x then jumps past the run, so no module is drawn
      // twice.
      int run = 0;
      while (x + run < size && dark(x + run, y)) ++run;
      out += base::Sprintf("M%d %dh%dv1h-%dz", x + 4, y + 4, run, run);
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

base::Result<std::string> QRDataURI(std::string_view text) {
  std::string data(text);
  // Cleared so that an old value is not reported as the encoder's failure below.
  errno = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(nullptr, QRcode_free);
  if (data.empty()) {
    // The encoder refuses an empty segment; a code without any segment is still a valid one.
    std::unique_ptr<QRinput, void (*)(QRinput*)> input(QRinput_new2(0, QR_ECLEVEL_M), QRinput_free);
    if (input) code.reset(QRcode_encodeInput(input.get()));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(data.size()),
                                 reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
  }
  if (!code) {
    int e = errno;
    if (e == ERANGE) return base::New("QR encode: the text is too long for a QR code");
    return base::New(std::string("QR encode: ") + std::strerror(e));
  }
  int w = code->width;
  const unsigned char* d = code->data;
  // libqrencode stores one byte per module, row by row; the lowest bit is the colour.
  std::string svg = QRSVGBytes(w, [&](int x, int y) { return (d[y * w + x] & 1) != 0; });
  return "data:image/svg+xml;base64," + base::Base64Encode(svg);
}

}  // namespace qv::qrimage
