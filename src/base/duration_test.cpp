/*
 * Pins down the text, parsed values, error messages and rounding of the duration functions. Most
 * tests walk a table of inputs and expected results, and each failure message carries the input
 * that caused it. Formatting and parsing are checked separately against fixed values and then
 * against each other in a round trip. The ends of the int64 range recur throughout, since that is
 * where sign handling and overflow checks matter.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The outermost counts a Duration can hold; their magnitudes differ by one, so each sign needs its
// own boundary cases.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The cases cover each unit choice below a second, dropped trailing zeros (1100ns prints as
// 1.1µs), zero parts kept below a larger unit (10m0s) and a fraction whose leading zeros must
// survive (8m0.000000001s).
TEST(Duration, FormatsLikeTheMessagesShowThem) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(20), "20s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(10), "10m0s"},
      {hours(24), "24h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  // The raw count is printed on failure because the formatted text is the very thing under test.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Units may come in any order, as in "10.5s4m", and both UTF-8 spellings of the micro sign are
// accepted. The long fractions reach the limits of the digit accumulator:
// "0.830103483285477580700h" has 21 fraction digits, of which the first 19 are accumulated and the
// last two are skipped. The final cases reach the largest count by three different routes and the
// lowest one directly.
TEST(Duration, ParsesSignedSequencesOfUnits) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},
      {"12\xce\xbcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + nanoseconds(48372539827)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test before the value is read, since a failed Result holds none.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Messages quote the whole input even when a later group is at fault, as in "1h1x", and bytes that
// are not valid text come out as \x escapes. 9223372036854775808ns is one past the largest
// positive count and fails only at the final sign check, while the same digits with a minus sign
// are valid.
TEST(Duration, ParseErrorsNameTheInput) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h1x", "time: unknown unit \"x\" in duration \"1h1x\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"hello \xff\xff world", "time: invalid duration \"hello \\xff\\xff world\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"100000000000000000000h", "time: invalid duration \"100000000000000000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The values mix single units, fractions, a whole day plus 7ns, the largest count, the one just
// above the lowest, and -61 seconds, which travels as "-1m1s".
TEST(Duration, FormatReadsBack) {
  for (int64_t n : {int64_t(1), int64_t(999), int64_t(1001), int64_t(123456789), int64_t(86400) * 1000000000 + 7,
                    kMax, kMin + 1, -int64_t(61) * 1000000000}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

TEST(Duration, RoundsHalfAwayFromZeroAndSaturates) {
  Duration d = hours(1) + minutes(15) + nanoseconds(30918273645);
  struct Case {
    Duration d, m;
    Duration want;
  } cases[] = {
      {d, nanoseconds(1), d},
      {d, microseconds(1), (hours(1) + minutes(15) + microseconds(30918274))},
      {d, milliseconds(1), (hours(1) + minutes(15) + milliseconds(30918))},
      {d, seconds(1), (hours(1) + minutes(15) + seconds(31))},
      {d, seconds(2), (hours(1) + minutes(15) + seconds(30))},
      {d, minutes(1), (hours(1) + minutes(16))},
      {d, minutes(10), (hours(1) + minutes(20))},
      {d, hours(1), hours(1)},
      {milliseconds(1500), seconds(1), seconds(2)},
      {milliseconds(-1500), seconds(1), seconds(-2)},
      {milliseconds(-1400), seconds(1), seconds(-1)},
      {d, nanoseconds(0), d},
      {d, nanoseconds(-5), d},
      {nanoseconds(kMax), nanoseconds(10), nanoseconds(kMax)},
      {nanoseconds(kMin), nanoseconds(10), nanoseconds(kMin)},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundDuration(c.d, c.m).count(), c.want.count()) << FormatDuration(c.d);
  // Truncation ignores how close the next multiple is: 1999ms drops to 1s, and the negative twin
  // moves up to -1s.
  EXPECT_EQ(TruncateDuration(milliseconds(1999), seconds(1)), seconds(1));
  EXPECT_EQ(TruncateDuration(milliseconds(-1999), seconds(1)), seconds(-1));
}

}  // namespace
}  // namespace qv::base
