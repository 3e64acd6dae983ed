/*
 * Pins the quoting rules, the build-time format check and the text the verbs produce. Quoting is
 * tested in both directions from one table, the check by static_assert, so a broken rule there
 * stops this code from compiling, and the verbs by calls at run time.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(Format, QuoteEscapesLikeTheSystemsMessages) {
  // Inputs with an embedded zero byte need an explicit length, or the string would end there.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"C:\\ProgramData\\qv", R"("C:\\ProgramData\\qv")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {"中文 服务器", "\"中文 服务器\""},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0z", 5), R"("nul\x00z")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"é", "\"é\""},
      {"", R"("")"},
  };
  // Each row must survive the round trip, so an escape that Quote starts to write must also be one
  // that Unquote reads.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    auto back = Unquote(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

// The checks Sprintf, Errorf and Logf run on a literal format while the call compiles: a
// format that fails here fails the build at its call instead.
using fmtcheck::CheckFormat;
// An empty reason means the format fits; %% uses up no argument.
static_assert(CheckFormat<>("plain 100%% sure") == "");
static_assert(CheckFormat<std::string, int, Error>("%q has %5d: %w") == "");
// The * takes the int as width before %s takes the text.
static_assert(CheckFormat<int, const char*>("%-*s|") == "");
static_assert(CheckFormat<double, unsigned>("%.1f%% %x") == "");
static_assert(CheckFormat<std::string>("%x") == "");  // the bytes in hex
static_assert(CheckFormat<char, bool, Error>("%c %v %s") == "");
static_assert(CheckFormat<std::string>("%s %s") == "a verb has no argument");
static_assert(CheckFormat<std::string, int>("%s") == "an argument has no verb");
static_assert(CheckFormat<int>("%y") == "unknown verb");
// The unfinished verb is noticed before the unused argument, so that is the reason given.
static_assert(CheckFormat<int>("50%") == "the format ends inside a verb");
static_assert(CheckFormat<int>("%5") == "the format ends inside a verb");
static_assert(CheckFormat<std::string>("%d") == "an integer verb takes an integer");
static_assert(CheckFormat<Error>("%d") == "an integer verb takes an integer");
static_assert(CheckFormat<std::string>("%w") == "%w takes an error");
static_assert(CheckFormat<std::string_view>("%f") == "a float verb takes a number");
static_assert(CheckFormat<bool>("%x") == "%x takes an integer, text or a float");
// The string is taken as the width and refused there, before the check finds that %d has no
// argument left.
static_assert(CheckFormat<std::string>("%*d") == "a * width or precision takes an integer");

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(Sprintf("%q", "hk"), "\"hk\"");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", New("boom")), "boom");
  EXPECT_EQ(Sprintf("%o", 0755), "755");
  EXPECT_EQ(Sprintf("%#o", 0600), "0600");
  EXPECT_EQ(Sprintf("%x", 255u), "ff");
  // Width pads on the left, '-' pads on the right, and zeros go between the sign and the digits.
  EXPECT_EQ(Sprintf("%5d|%-5s|%05d", 42, "ab", -7), "   42|ab   |-0007");
  EXPECT_EQ(Sprintf("%.1f%%", 12.345), "12.3%");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  // Written as a subtraction because 9223372036854775808 does not fit a signed literal.
  EXPECT_EQ(Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  // Uses FormatArgs because Sprintf would refuse to compile this mismatch.
  EXPECT_EQ(FormatArgs("%s %s", {FmtArg("one")}), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

}  // namespace
}  // namespace qv::base
