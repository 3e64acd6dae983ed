/*
 * Converts between clock instants and RFC 3339 text using its own calendar arithmetic, with no
 * time zone database. Writing splits the nanosecond count into days, seconds of the day and a
 * fraction, then turns the days into a date. Reading walks a table of expected fields, applies the
 * fraction and offset, and turns the date back into days. Both directions treat the clock's
 * minimum value as the zero time, which stands for year 1 although a 64-bit nanosecond count
 * cannot reach it.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace qv::base {

namespace {

// Used only in error texts; the parser follows its own field table.
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kZeroUnixSeconds = -62135596800;

// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era is 4
  // and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year. Day 0 gives era 4, yoe 369, doy 306
// and mp 10, which is 1 January, and the (m <= 2) term lifts 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// m must be 1 to 12, since it indexes the table.
unsigned DaysIn(unsigned m, int64_t y) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Pads with zeros to at least width digits; longer numbers are not cut, and a minus sign is not
// counted in the width.
void Put(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

std::string Format(Time t, bool nano) {
  int64_t secs, frac;
  // The sentinel must be caught before the arithmetic, which would otherwise print the clock's
  // real minimum.
  if (IsZero(t)) {
    secs = kZeroUnixSeconds;
    frac = 0;
  } else {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    secs = ns / 1000000000;
    frac = ns % 1000000000;
    // Remainders take the sign of the dividend. For -1 ns, secs is 0 and frac -1, which becomes
    // second -1 and 999999999, the last moment of 1969.
    if (frac < 0) {
      frac += 1000000000;
      secs -= 1;
    }
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out;
  Put(out, y, 4);
  out += '-';
  Put(out, m, 2);
  out += '-';
  Put(out, d, 2);
  out += 'T';
  Put(out, rem / 3600, 2);
  out += ':';
  Put(out, rem / 60 % 60, 2);
  out += ':';
  Put(out, rem % 60, 2);
  if (nano && frac != 0) {
    std::string f;
    // Leading zeros carry the place value: 1000 ns is padded to "000001000" and then trimmed to
    // "000001".
    Put(f, frac, 9);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return New("parsing time " + QuoteBytes(value) + " as " + QuoteBytes(kLayout) + ": cannot parse " +
             QuoteBytes(rest) + " as " + QuoteBytes(elem));
}

Error OutOfRange(std::string_view value, std::string_view what) {
  return New("parsing time " + QuoteBytes(value) + ": " + std::string(what) + " out of range");
}

// On failure out may hold a partial value, so callers must use it only after true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time ZeroTime() {
  return Time::min();
}
bool IsZero(Time t) {
  return t == Time::min();
}

std::string FormatRFC3339(Time t) {
  return Format(t, false);
}
std::string FormatRFC3339Nano(Time t) {
  return Format(t, true);
}

Result<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  size_t p = 0;
  // Each step: the numeric field or the literal that must come next.
  struct Field {
    int* out;
    const char* elem;
    size_t width;
  };
  const Field fields[] = {{&year, "2006", 4}, {nullptr, "-", 1}, {&month, "01", 2}, {nullptr, "-", 1},
                          {&day, "02", 2},    {nullptr, "T", 1}, {&hour, "15", 2},  {nullptr, ":", 1},
                          {&minute, "04", 2}, {nullptr, ":", 1}, {&second, "05", 2}};
  for (const auto& f : fields) {
    if (f.out) {
      // p has advanced only over matched text, so it never exceeds s.size() and substr(p) is
      // valid.
      if (!Digits(s, p, f.width, *f.out)) return CannotParse(s, s.substr(p), f.elem);
    } else if (p >= s.size() || s[p] != f.elem[0]) {
      return CannotParse(s, s.substr(p), f.elem);
    }
    p += f.width;
    // Checked as soon as the field is read, so the first bad field decides the error. The day has
    // to wait, as its limit depends on year and month.
    if (f.out == &month && (month < 1 || month > 12)) return OutOfRange(s, "month");
    if (f.out == &hour && hour > 23) return OutOfRange(s, "hour");
    if (f.out == &minute && minute > 59) return OutOfRange(s, "minute");
    if (f.out == &second && second > 59) return OutOfRange(s, "second");
  }
  int64_t frac = 0;
  // The dot is consumed only when a digit follows; ".Z" is left for the zone step to report.
  if (p + 1 < s.size() && s[p] == '.' && s[p + 1] >= '0' && s[p + 1] <= '9') {
    ++p;
    int n = 0;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p, ++n)
      if (n < 9) frac = frac * 10 + (s[p] - '0');
    // Scales short fractions to nanoseconds: ".5" gives 5, then eight more zeros. Digits after the
    // ninth were read but dropped, not rounded.
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else {
    int oh, om;
    if (p >= s.size() || (s[p] != '+' && s[p] != '-') || !Digits(s, p + 1, 2, oh) || p + 3 >= s.size() ||
        s[p + 3] != ':' || !Digits(s, p + 4, 2, om))
      return CannotParse(s, s.substr(p), "Z07:00");
    if (oh > 23) return OutOfRange(s, "time zone offset hour");
    if (om > 59) return OutOfRange(s, "time zone offset minute");
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  }
  if (p != s.size()) return New("parsing time " + QuoteBytes(s) + ": extra text: " + QuoteBytes(s.substr(p)));
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(month, year)) return OutOfRange(s, "day");

  // Local time minus offset is UTC: 20:34:56+08:00 becomes 12:34:56.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Must precede the range check, which would refuse year 1.
  if (secs == kZeroUnixSeconds && frac == 0) return ZeroTime();
  // The clock counts nanoseconds in 64 bits: roughly the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // kMaxSecs is one second below the 64-bit limit, leaving room to add the fraction without
  // overflow.
  if (secs > kMaxSecs || secs < -kMaxSecs)
    return New("parsing time " + QuoteBytes(s) + ": year outside the supported range");
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(secs * 1000000000 + frac)));
}

}  // namespace qv::base
