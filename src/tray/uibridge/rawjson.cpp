#include "tray/uibridge/rawjson.h"

#include <nlohmann/json.hpp>

namespace qv::uibridge {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string token that starts at i (s[i] is the opening quote).
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the (already validated) value that starts at i.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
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
      size_t e = skipString(s, i);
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
  s = TrimJSONSpace(s);
  if (s.empty() || s.front() != '{' || !nlohmann::json::accept(s)) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] != '}') {
    size_t ke = skipString(s, i);
    std::string key = nlohmann::json::parse(s.substr(i, ke - i)).get<std::string>();
    i = skipSpace(s, ke);
    i = skipSpace(s, i + 1);  // the colon
    size_t ve = skipValue(s, i);
    out.emplace_back(std::move(key), s.substr(i, ve - i));
    i = skipSpace(s, ve);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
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
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

}  // namespace qv::uibridge
