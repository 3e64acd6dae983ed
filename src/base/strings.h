#pragma once
// Small text helpers. Case functions work on ASCII letters only; other bytes are kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qv::base {

// Drops leading and trailing white space (ASCII and Unicode spaces such as U+3000).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Drops leading and trailing bytes found in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);

// All pieces between separators: Split("a,,b", ",") is {"a","","b"}, Split("", ",") is {""}.
// An empty separator splits into UTF-8 sequences.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n pieces (n < 0: all; n == 0: none); the last one holds the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// The pieces between runs of white space, none empty.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

inline bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
inline bool HasSuffix(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// The UTF-8 sequence at s[i]: its code point and length, or -1 and length 1 where the
// bytes are not valid UTF-8 (a stray or missing continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, a sequence cut short by the end of s).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Unicode's format characters (category Cf): invisible, and some reorder what a terminal shows.
bool IsUnicodeFormat(int32_t r);
// Appends the UTF-8 form of a code point; a value that is none (negative, a surrogate, past
// U+10FFFF) is written as U+FFFD.
void AppendRune(std::string& out, int32_t r);

// s in double quotes, '"' and '\\' escaped and every control or non-ASCII byte as \xNN:
// the quoting of the duration and time parsers' errors.
std::string QuoteBytes(std::string_view s);

// What another side said, fit to quote in an error: the trimmed text whole when it is at most
// limit bytes, else its last limit bytes (starting on a whole UTF-8 character, and on a line
// when one starts near the cut) after a line "… (<n> bytes left out)".
inline constexpr size_t kRemoteTailLimit = 4096;
std::string RemoteTail(std::string_view text, size_t limit = kRemoteTailLimit);

// Splits around the first sep: {before, after, found}; not found gives {s, "", false}.
std::tuple<std::string_view, std::string_view, bool> Cut(std::string_view s, std::string_view sep);

}  // namespace qv::base
