#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "model/qvlink/qvlink.h"

namespace {

bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      r = (r << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  // The raw text, and the bytes as a payload behind the prefix so the decoder gets past Base64.
  for (const std::string& text : {raw, "qv://" + qv::base::Base64RawURLEncode(raw)}) {
    auto links = qv::qvlink::DecodeAll(text);
    if (links.ok()) {
      if (links.value().empty()) __builtin_trap();
      // What decodes re-encodes to a link that decodes to the same list (JSON carries only
      // valid UTF-8, so other bytes come back as U+FFFD).
      bool utf8 = true;
      for (const auto& l : links.value()) utf8 = utf8 && ValidUTF8(l);
      auto again = qv::qvlink::DecodeAll(qv::qvlink::EncodeMulti(links.value()));
      if (!again.ok() || (utf8 && again.value() != links.value())) __builtin_trap();
    }
    auto e = qv::qvlink::DecodeEnrollment(text);
    if (e.ok()) {
      auto code = qv::qvlink::EncodeEnrollment(e.value());
      if (!code.ok()) __builtin_trap();
      auto back = qv::qvlink::DecodeEnrollment(code.value());
      if (!back.ok() || !(back.value() == e.value())) __builtin_trap();
    }
    (void)qv::qvlink::PhoneBundle(text, text);
  }
  return 0;
}
