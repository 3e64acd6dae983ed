/*
 * Handles JSON at the level of its characters, leaving numbers, ids and strings as written. The
 * views TrimJSONSpace returns point into the caller's text, which must outlive them.
 */
#include "tray/uibridge/rawjson.h"

#include "base/json.h"

namespace qv::uibridge {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string CompactJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      // A string is copied whole, quotes and escapes included, so its inner spaces survive.
      size_t e = base::SkipJSONString(s, i);
      out.append(s.substr(i, e - i));
      i = e;
    } else {
      if (!isSpace(s[i])) out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view s) {
  return base::RawObjectMembers(s);
}

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // n counts the continuation bytes: 0xE8 gives 2, so E8 BF 9E starts with 8 and ends as U+8FDE.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + n >= s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 0 ? c : c & (0x3F >> n);
    bool good = true;
    for (int k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) {
        good = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!good) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a valid character right after it is still read.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

}  // namespace qv::uibridge
