/*
 * Locale-free text work on UTF-8 bytes held in string views. Two matchers recognise white space at
 * or before a position, and the trimming and field splitting are built on them; the rune decoder
 * supplies the step length when text is split into single characters. Functions that return views
 * hand back slices of the caller's buffer, so that buffer must outlive the result, while those
 * that return strings own their copies. No call leaves state behind for the next.
 */
#include "base/strings.h"

namespace qv::base {

namespace {

// Length of the white-space character at s[i], 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  // Plain char may be signed, and a lead byte such as 0xe3 would then compare as a negative number
  // and miss the tests below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Bytes below 0xc2 are ASCII, continuation bytes or leads that valid UTF-8 never uses, so none
  // starts a multi-byte space.
  if (c < 0xc2) return 0;
  // A read past the end gives 0, which is no continuation byte, so a space cut short by the end of
  // s is not matched.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;    // U+1680
  // A missing third byte reads as 0 and passes the <= 0x8a test; the >= 0x80 test is what rejects
  // it.
  if (c == 0xe2 && at(1) == 0x80 && (at(2) <= 0x8a || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf) &&
      at(2) >= 0x80)
    return 3;                                                 // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending at s[end-1], 0 when none.
size_t SpaceBefore(std::string_view s, size_t end) {
  // The length must equal n, or the space ends before end: for " x", n = 2 finds a one-byte space
  // that does not touch the end.
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (SpaceAt(s, end - n) == n) return n;
  return 0;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// Both ends of a range are inclusive. The -1 that DecodeRune gives for bad bytes falls in no range
// and yields false.
bool IsUnicodeFormat(int32_t r) {
  static const std::pair<int32_t, int32_t> ranges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (auto [lo, hi] : ranges)
    if (r >= lo && r <= hi) return true;
  return false;
}

// Takes the payload bits of the lead byte, then shifts in six bits per continuation byte: e4 b8 ad
// goes 0x4, 0x138, 0x4E2D. The caller must keep i below s.size(), because s[i] is read unchecked.
// Length 1 on failure lets a caller step over one bad byte and go on.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  // Tested before the loop so that its reads of s[i + k] stay inside s.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The bit tests alone let c0 80 through as 0; it is refused here because 0 is below the two-byte
  // minimum 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

void AppendRune(std::string& out, int32_t r) {
  // Replacing first means the branches below see only encodable values; 0xFFFD itself takes the
  // three-byte branch.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte holds the length mark and the top bits, the next byte the low six: 0xE9
    // becomes c3 a9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string QuoteBytes(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned bytes keep c >> 4 between 0 and 15, so it is a valid index into kHex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s.substr(0, e), e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return HasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return HasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // Either s is empty or cutset covers all of it; the result is an empty view that still points
  // into s.
  if (b == std::string_view::npos) return s.substr(s.size());
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      // Stops one piece short of n so that the rest becomes the last: "abc" with n = 2 gives "a"
      // and "bc".
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        break;
      }
      // The length is at least 1 even for invalid bytes, so the loop advances and no byte is lost.
      size_t len = DecodeRune(s, i).second;
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  // With n = 1 the loop is skipped and s comes back whole.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  // Added even when empty, which is why a trailing separator yields a final empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // While start is npos no piece is open.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough, since SpaceAt never matches on a continuation byte.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lower maps one byte to one byte, so texts of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::tuple<std::string_view, std::string_view, bool> Cut(std::string_view s, std::string_view sep) {
  // An empty sep is found at 0: the first part is empty and the second is all of s.
  size_t p = s.find(sep);
  if (p == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, p), s.substr(p + sep.size()), true};
}

// The limit covers the quoted tail only; the heading line comes on top of it.
std::string RemoteTail(std::string_view text, size_t limit) {
  std::string_view t = TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  size_t cut = t.size() - limit;
  // A line that starts within the first eighth of the tail is a cleaner place to begin.
  size_t nl = t.find('\n', cut);
  // With limit 4096 a newline up to 512 bytes past the cut is accepted. The npos test must come
  // first, as the sums after it need a real position.
  if (nl != std::string_view::npos && nl + 1 < t.size() && nl - cut <= limit / 8) cut = nl + 1;
  while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
  // By now cut has moved past any partial line or character, so it is the exact count of
  // trimmed-text bytes dropped.
  return "… (" + std::to_string(cut) + " bytes left out)\n" + std::string(t.substr(cut));
}

}  // namespace qv::base
