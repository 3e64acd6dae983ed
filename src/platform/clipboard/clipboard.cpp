#include "platform/clipboard/clipboard.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::clipboard {

namespace {

using base::Json;

std::string file() {
  return SharedFacilityDir("clipboard") + "/clipboard.json";
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(v(h[i]) * 16 + v(h[i + 1])));
  return out;
}

void putUnit(std::string& out, uint16_t u) {
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>(u >> 8));
}

void putUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string UTF16FromUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      putUnit(out, static_cast<uint16_t>(0xD800 | (cp >> 10)));
      putUnit(out, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      putUnit(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::string UTF8FromUTF16(std::string_view b) {
  std::string out;
  size_t units = b.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[2 * i]) |
                                 (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    putUTF8(out, u);
  }
  return out;
}

bool IsFormatAvailable(uint32_t format) {
  auto text = base::ReadFile(file());
  if (!text.ok()) return false;
  auto j = base::ParseJson(*text);
  return j.ok() && j->value("format", 0u) == format;
}

base::Result<std::optional<std::string>> Data(uint32_t format) {
  auto text = base::ReadFile(file());
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<std::string>();
    return WinError(kErrorAccessDenied);
  }
  auto j = base::ParseJson(*text);
  if (!j.ok()) return WinError(kErrorAccessDenied);
  if (j->value("format", 0u) != format) return std::optional<std::string>();
  return std::optional<std::string>(unhex(j->value("data", "")));
}

base::Error SetData(uint32_t format, std::string_view bytes) {
  return base::WriteFileAtomic(file(), Json{{"format", format}, {"data", hex(bytes)}}.dump(), 0644);
}

base::Error SetText(std::string_view utf8) {
  std::string b = UTF16FromUTF8(utf8);
  b.append(2, '\0');
  return SetData(kFormatUnicodeText, b);
}

base::Error Clear() {
  if (::unlink(file().c_str()) != 0 && errno != ENOENT) return base::ErrnoError(errno, "unlink", file());
  return {};
}

}  // namespace qv::platform::clipboard
