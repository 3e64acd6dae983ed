#pragma once
// Binary-to-text encodings. Decoders accept exactly what the matching encoder writes
// (base64/base32 also skip \r and \n) and name the offending input byte on error.
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

// Standard alphabet, '=' padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet (- and _), '=' padding.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);
// Standard alphabet, no padding.
std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view text);
// URL-safe alphabet, no padding.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

// RFC 4648 alphabet A-Z2-7, '=' padding.
std::string Base32Encode(std::string_view data);
Result<std::string> Base32Decode(std::string_view text);
// The same without padding.
std::string Base32RawEncode(std::string_view data);
Result<std::string> Base32RawDecode(std::string_view text);

// Lower-case hex; the decoder takes either case.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

}  // namespace qv::base
