/*
 * Turns nanosecond counts into text and back, and snaps them to multiples. Formatting runs from
 * the smallest digit up: the helpers append characters to a reversed buffer while the value
 * shrinks, and the buffer is flipped once at the end. Parsing adds up number-and-unit groups as an
 * unsigned magnitude and applies the sign last. Both directions work unsigned because the lowest
 * int64 count has the magnitude 2^63, which the signed type cannot hold.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace qv::base {

namespace {

// Writes the fraction of v with prec digits, trailing zeros dropped; returns v / 10^prec.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  // Stays false over the low zeros, so they are skipped, while zeros above the first printed digit
  // are kept. With v = 1500 and prec = 3 the buffer gets "5." and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, yet the seconds of "10m0s" need a digit.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives 2^63 for the lowest count, where negating n itself would
  // overflow.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  if (u < kSecond) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      rev += 'n';
    } else if (u < kMilli) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev += 's';
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    // Larger units appear only if something is left for them, but hours bring the minutes along
    // even at zero: 86400 seconds give "24h0m0s".
    if (u > 0) {
      rev += 'm';
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return New("time: invalid duration " + QuoteBytes(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // From here on digits are consumed but neither f nor scale grows, so their ratio keeps its
        // value.
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;  // more digits than can matter
          continue;
        }
        f = f * 10 + uint64_t(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return New("time: missing unit in duration " + QuoteBytes(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs")
      unit = kMicro;
    else if (unit_text == "ms")
      unit = kMilli;
    else if (unit_text == "s")
      unit = kSecond;
    else if (unit_text == "m")
      unit = 60 * kSecond;
    else if (unit_text == "h")
      unit = 3600 * kSecond;
    else
      return New("time: unknown unit " + QuoteBytes(unit_text) + " in duration " + QuoteBytes(orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "5.6s", f is 6 and scale is 10, so this adds 600000000 to the 5000000000 already in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A magnitude of exactly 2^63 is valid only here, where it becomes the lowest count; the
  // positive path rejects it.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Duration RoundDuration(Duration d, Duration multiple) {
  int64_t n = d.count(), m = multiple.count();
  if (m <= 0) return d;
  int64_t r = n % m;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (n < 0) {
    r = -r;
    // Comparing r with m - r avoids doubling r, which could overflow. The strict comparison sends
    // ties away from zero: -1500ms to a multiple of 1s has r = 500ms and becomes -2s.
    if (r < m - r) return Duration(n + r);
    if (n >= kMin + (m - r)) return Duration(n - m + r);
    return Duration(kMin);
  }
  if (r < m - r) return Duration(n - r);
  if (n <= kMax - (m - r)) return Duration(n + m - r);
  return Duration(kMax);
}

Duration TruncateDuration(Duration d, Duration multiple) {
  if (multiple.count() <= 0) return d;
  // The remainder takes the sign of d, so subtracting it moves toward zero for both signs: -1999ms
  // by 1s leaves -1s.
  return Duration(d.count() - d.count() % multiple.count());
}

}  // namespace qv::base
