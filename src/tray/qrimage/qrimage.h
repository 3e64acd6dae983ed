#pragma once
// QR codes for a phone to scan, drawn as an SVG picture in a data: URI that a page puts
// straight into an image; no file is written and nothing leaves the machine.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::qrimage {

// "data:image/svg+xml;base64,..." of the text's code at error-correction level M; an error
// when the encoder cannot hold the text.
base::Result<std::string> QRDataURI(std::string_view text);
// A size x size code with a 4-module quiet zone, 8 px per module, one path of the dark runs.
std::string QRSVGBytes(int size, const std::function<bool(int x, int y)>& dark);

}  // namespace qv::qrimage
