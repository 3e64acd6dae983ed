// GUIDs, system errors and UTF-16 text of the filtering engine model.
#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "platform/wfp/wfp.h"

namespace qv::platform::wfp {

// The fourth group is the first two bytes of Data4 and the last group the other six, so bytes 9A
// 41 B8 0C 2F 7E 00 00 print as 9A41-B80C2F7E0000.
std::string GuidString(const GUID& g) {
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                       g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                       g.Data4[7]);
}

// Fills 16 bytes from the kernel's random source, looping because a call may be interrupted or
// return fewer bytes than asked. On failure out is left untouched.
uint32_t UuidCreate(GUID* out) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_WRITE_FAULT;
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  GUID g;
  std::memcpy(&g.Data1, b, 4);
  std::memcpy(&g.Data2, b + 4, 2);
  // Built by shifts rather than memcpy so that the version digit in b[6] becomes the top digit of
  // Data3 on any byte order: 0x4A and 0xBC give 0x4ABC, printed as the third group.
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g.Data4.data(), b + 8, 8);
  *out = g;
  return ERROR_SUCCESS;
}

std::string SystemMessage(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case 13:
      return "The data is invalid.";
    case ERROR_WRITE_FAULT:
      return "The system cannot write to the specified device.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case FWP_E_CONDITION_NOT_FOUND:
      return "The filter condition does not exist.";
    case FWP_E_FILTER_NOT_FOUND:
      return "The filter does not exist.";
    case FWP_E_LAYER_NOT_FOUND:
      return "The layer does not exist.";
    case FWP_E_PROVIDER_NOT_FOUND:
      return "The provider does not exist.";
    case FWP_E_SUBLAYER_NOT_FOUND:
      return "The sublayer does not exist.";
    case FWP_E_ALREADY_EXISTS:
      return "The object already exists.";
    case FWP_E_IN_USE:
      return "The object is referenced by other objects so cannot be deleted.";
    case FWP_E_NO_TXN_IN_PROGRESS:
      return "The call must be made from within an explicit transaction.";
    case FWP_E_TXN_IN_PROGRESS:
      return "The call is not allowed from within an explicit transaction.";
    case FWP_E_TIMEOUT:
      return "The operation timed out waiting for the transaction lock.";
  }
  // Codes without a text of their own still give a message that names them, such as 0x80320001.
  return base::Sprintf("system error 0x%08X", code);
}

base::Error CodeError(uint32_t code) {
  if (code == ERROR_SUCCESS) return {};
  return base::MakeError<SystemError>(code);
}

std::optional<uint32_t> ErrorCode(const base::Error& err) {
  if (auto* s = base::As<SystemError>(err)) return s->code;
  return std::nullopt;
}

// Tests the error itself, then walks its causes depth first, so a code wrapped at any depth is
// found.
bool IsCode(const base::Error& err, uint32_t code) {
  // Any SystemError in the chain with that code, not only the first one.
  if (!err) return false;
  if (auto* s = dynamic_cast<const SystemError*>(err.Rep()); s && s->code == code) return true;
  for (const auto& c : err.Causes())
    if (IsCode(c, code)) return true;
  return false;
}

// Decodes one sequence per round. A bad lead byte or a missing continuation byte keeps the
// defaults, U+FFFD and length 1, so decoding resumes at the very next byte.
base::Result<std::u16string> UTF16FromString(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return CodeError(ERROR_INVALID_PARAMETER);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) {
      // The bounds check comes first, so a sequence cut off at the end of the text is not read
      // past it.
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
      len = 2;
      // Refuses overlong forms: C0 80 would decode to 0, slipping a NUL past the check above. Both
      // bytes are consumed and give one U+FFFD.
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
      len = 3;
      // Three bytes must encode at least 0x800, and surrogate values are not characters in UTF-8.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves. U+1F600 leaves 0xF600,
      // whose upper ten bits are 0x3D and lower ten 0x200, giving D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string StringFromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Joins a high surrogate only with a low one right behind it and skips both. A surrogate
    // without its partner becomes U+FFFD, so the output is still valid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    base::AppendRune(out, static_cast<int32_t>(cp));
  }
  return out;
}

std::optional<Address> Address::Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string t(text);
  in_addr a4;
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) return V4(ntohl(a4.s_addr));
  in6_addr a6;
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a6, 16);
    return V6(b);
  }
  return std::nullopt;
}

}  // namespace qv::platform::wfp
