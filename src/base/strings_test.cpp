#include "base/strings.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

using V = std::vector<std::string>;

TEST(Strings, TrimSpaceKnowsUnicodeSpaces) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" \t a b \n", "a b"},
      {"\xe3\x80\x80\xe4\xb8\xad\xe6\x96\x87\xe3\x80\x80", "\xe4\xb8\xad\xe6\x96\x87"},  // U+3000 around 中文
      {"\xc2\xa0x\xc2\x85", "x"},
      {"\xe2\x80\x83x\xe2\x80\xa8", "x"},
      {"\xe4\xb8\x80", "\xe4\xb8\x80"},  // 一 ends in 0x80 but is no space
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(Fields("  a b\t c \xe3\x80\x80 d "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(Fields(" \t "), V{});
}

TEST(Strings, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("ab\xe4\xb8\xad", ""), (V{"a", "b", "\xe4\xb8\xad"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (V{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 0), V{});
  EXPECT_EQ(SplitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(Join(V{"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join(std::vector<std::string_view>{}, ","), "");
}

TEST(Strings, DecodeRuneRefusesWhatIsNotUTF8) {
  struct Case {
    std::string in;
    int32_t rune;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", -1, 1},          // overlong
      {"\xe0\x80\xaf", -1, 1},      // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // past U+10FFFF
      {"\xe4\xb8", -1, 1},          // cut short
      {"\xe4x\xad", -1, 1},         // a continuation missing
      {"\x80", -1, 1},              // a stray continuation
      {"\xff", -1, 1},
  };
  for (const auto& c : cases) {
    auto [r, n] = DecodeRune(c.in, 0);
    EXPECT_EQ(r, c.rune) << QuoteBytes(c.in);
    EXPECT_EQ(n, c.len) << QuoteBytes(c.in);
  }
  // Splitting into sequences leaves the bytes of an invalid one apart.
  EXPECT_EQ(Split("a\xc0\x80", ""), (V{"a", "\xc0", "\x80"}));
  EXPECT_EQ(QuoteBytes("a\"\\\n\xe4"), "\"a\\\"\\\\\\x0a\\xe4\"");
}

TEST(Strings, AppendRuneWritesWhatDecodeRuneReadsAndReplacesWhatIsNoCodePoint) {
  for (int32_t r : {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF}) {
    std::string out;
    AppendRune(out, r);
    auto [back, n] = DecodeRune(out, 0);
    EXPECT_EQ(back, r) << r;
    EXPECT_EQ(n, out.size()) << r;
  }
  for (int32_t r : {-1, 0xD800, 0xDFFF, 0x110000, 0x7FFFFFFF}) {
    std::string out;
    AppendRune(out, r);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << r;
  }
}

TEST(Strings, CaseAndAffixes) {
  EXPECT_EQ(ToLower("ABC\xe4\xb8\xadz"), "abc\xe4\xb8\xadz");
  EXPECT_EQ(ToUpper("abc-1"), "ABC-1");
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_TRUE(HasPrefix("socks5://x", "socks5://"));
  EXPECT_FALSE(HasPrefix("so", "socks"));
  EXPECT_TRUE(HasSuffix("a.json", ".json"));
  EXPECT_FALSE(HasSuffix("n", ".json"));
  EXPECT_TRUE(Contains("abc", "bc"));
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("a.txt", ".json"), "a.txt");
  EXPECT_EQ(Trim("xxaxx", "x"), "a");
  EXPECT_EQ(Trim("xxx", "x"), "");
  auto [k, v, found] = Cut("key=a=b", "=");
  EXPECT_EQ(k, "key");
  EXPECT_EQ(v, "a=b");
  EXPECT_TRUE(found);
  EXPECT_FALSE(std::get<2>(Cut("key", "=")));
}

// Only a bounded tail of what a peer said is quoted, and the quote says how much was left out.
TEST(Strings, RemoteTailKeepsTheEndAndCountsTheRest) {
  EXPECT_EQ(RemoteTail("  short\n"), "short");
  std::string big(10 << 20, 'x');
  big += "\nthe last words";
  EXPECT_EQ(RemoteTail(big),
            "… (" + std::to_string(big.size() - 4096) + " bytes left out)\n" + big.substr(big.size() - 4096));
  // A line that starts near the cut begins the quote.
  std::string lines = std::string(5000, 'y') + "\n" + std::string(4000, 'z');
  EXPECT_EQ(RemoteTail(lines), "… (5001 bytes left out)\n" + std::string(4000, 'z'));
  // No line near the cut: exactly the limit, never half a character.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "é";
  std::string t = RemoteTail(wide, 101);
  EXPECT_EQ(t, "… (5900 bytes left out)\n" + wide.substr(5900));
}

}  // namespace
}  // namespace qv::base
