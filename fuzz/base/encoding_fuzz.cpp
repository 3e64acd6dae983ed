// Base64, base32 and hex texts arrive in links, pairing messages and state files: each
// decoder refuses or decodes, and what it decodes encodes back to a text it decodes the same.
// Every encoder's text decodes to the input bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace {

using Enc = std::string (*)(std::string_view);
using Dec = qv::base::Result<std::string> (*)(std::string_view);

void Check(std::string_view in, Enc enc, Dec dec) {
  auto own = dec(enc(in));
  if (!own.ok() || *own != in) std::abort();
  auto d = dec(in);
  if (!d.ok()) return;
  auto again = dec(enc(*d));
  if (!again.ok() || *again != *d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = qv::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in, b::Base64Encode, b::Base64Decode);
  Check(in, b::Base64URLEncode, b::Base64URLDecode);
  Check(in, b::Base64RawStdEncode, b::Base64RawStdDecode);
  Check(in, b::Base64RawURLEncode, b::Base64RawURLDecode);
  Check(in, b::Base32Encode, b::Base32Decode);
  Check(in, b::Base32RawEncode, b::Base32RawDecode);
  Check(in, b::HexEncode, b::HexDecode);
  return 0;
}
