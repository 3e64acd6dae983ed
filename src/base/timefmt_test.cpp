/*
 * Checks RFC 3339 writing, reading and error wording with tables of cases. Expected instants come
 * from the standard chrono calendar rather than from the code under test, so a mistake in its day
 * arithmetic cannot hide on both sides of a comparison. Round trips then tie the writer and the
 * reader together.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

using namespace std::chrono;

// Fields are taken as UTC. All parts are summed as durations, with ns added last, before the cast
// to the clock's own unit.
Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
  sys_days date = year{y} / month{m} / std::chrono::day{d};
  return Time(duration_cast<Time::duration>(date.time_since_epoch() + hours(hh) + minutes(mm) + seconds(ss) +
                                             nanoseconds(ns)));
}

// The cases cover the sentinel, the epoch, a leap day, trailing zeros in the fraction, and
// instants before 1970, where remainders are negative. The -1 ns case must borrow from both the
// second and the day.
TEST(TimeFormat, WritesUTCWithAndWithoutFraction) {
  struct Case {
    Time t;
    const char* sec;
    const char* nano;
  } cases[] = {
      {ZeroTime(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(2024, 2, 29, 23, 59, 59, 500000000), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.5Z"},
      {At(2006, 1, 2, 15, 4, 5, 123456789), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {At(2000, 12, 31, 0, 0, 0, 1000), "2000-12-31T00:00:00Z", "2000-12-31T00:00:00.000001Z"},
      {Time(nanoseconds(-1)), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {At(1700, 3, 1, 1, 2, 3), "1700-03-01T01:02:03Z", "1700-03-01T01:02:03Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.sec);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
  EXPECT_TRUE(IsZero(ZeroTime()));
  // The epoch is a real instant; only the clock's minimum counts as zero.
  EXPECT_FALSE(IsZero(Time{}));
}

// Three of the inputs name the same instant with different offsets. The thirteen-digit fraction
// shows that digits beyond nanoseconds are cut off.
TEST(TimeFormat, ParsesOffsetsAndFractions) {
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2024-02-29T12:34:56Z", At(2024, 2, 29, 12, 34, 56)},
      {"2024-02-29T20:34:56+08:00", At(2024, 2, 29, 12, 34, 56)},
      {"2024-02-29T05:04:56-07:30", At(2024, 2, 29, 12, 34, 56)},
      {"2006-01-02T15:04:05.999999999-07:00", At(2006, 1, 2, 22, 4, 5, 999999999)},
      {"2006-01-02T15:04:05.5Z", At(2006, 1, 2, 15, 4, 5, 500000000)},
      {"2006-01-02T15:04:05.1234567891234Z", At(2006, 1, 2, 15, 4, 5, 123456789)},
      {"1970-01-01T00:00:00Z", Time{}},
      {"0001-01-01T00:00:00Z", ZeroTime()},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // ASSERT leaves the test on failure, so the value below is read only from a successful result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    // Comparing raw counts makes a failure print numbers.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
  // A fraction of .12 comes back whole only if the reader restores the zeros that the writer
  // dropped.
  Time t = At(2031, 7, 8, 9, 10, 11, 120000000);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_TRUE(IsZero(*ParseRFC3339(FormatRFC3339(ZeroTime()))));
}

// Whole messages are compared, so a change of wording in the parser must be matched here. The
// inputs also fix which check speaks first: "Zjunk" reports extra text, and 1600 passes every
// field check before the range check refuses it.
TEST(TimeFormat, ParseErrorsSayWhatIsWrong) {
  // The middle part shared by the "cannot parse" messages; the out-of-range ones do not contain
  // it.
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T00:60:00Z", "parsing time \"2024-01-01T00:60:00Z\": minute out of range"},
      {"2024-01-01T00:00:60Z", "parsing time \"2024-01-01T00:00:60Z\": second out of range"},
      {"2024-01-01T00:00:00+24:00", "parsing time \"2024-01-01T00:00:00+24:00\": time zone offset hour out of range"},
      {"2024-01-01 00:00:00Z", "parsing time \"2024-01-01 00:00:00Z\"" + as + "\" 00:00:00Z\" as \"T\""},
      {"2024-01-01T00:00:00", "parsing time \"2024-01-01T00:00:00\"" + as + "\"\" as \"Z07:00\""},
      {"2024-01-01T00:00:00.Z", "parsing time \"2024-01-01T00:00:00.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"24-01-01T00:00:00Z", "parsing time \"24-01-01T00:00:00Z\"" + as + "\"24-01-01T00:00:00Z\" as \"2006\""},
      {"2024-01-01T1:00:00Z", "parsing time \"2024-01-01T1:00:00Z\"" + as + "\"1:00:00Z\" as \"15\""},
      {"2024-01-01T00:00:00Zjunk", "parsing time \"2024-01-01T00:00:00Zjunk\": extra text: \"junk\""},
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"1600-01-01T00:00:00Z", "parsing time \"1600-01-01T00:00:00Z\": year outside the supported range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace qv::base
