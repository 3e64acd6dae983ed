/*
 * Turns a printf-style format and a list of typed arguments into text, and converts text to and
 * from its quoted form. Render does the work for both formatting entry points: it reads the format
 * from left to right, takes arguments in order, builds the text of each one and has Pad apply the
 * width last. A mismatch between format and arguments becomes a %! marker in the output instead of
 * a failure. Only ErrorfArgs passes a list for causes, which %w fills.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "base/strings.h"

namespace qv::base {

namespace {

// An approximation of "printable": letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r) {
  // A false answer makes Quote write an escape. This first test also catches negative values,
  // while the space, 0x20, passes.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width/format marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;  // ideographic space
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;  // private use planes
  return true;
}

// What stood between the % and its verb. A width or precision of -1 means none was given, which is
// not the same as 0: %.0f prints no decimals, while %f falls back to 6.
struct Flags {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Fills the text up to the width. '-' puts the spaces on the right and wins over '0'. Zeros go
// only into numbers, and after a sign: -7 under %05d has 2 runes, so 3 zeros go in at position 1
// and give -0007.
std::string Pad(std::string s, const Flags& sp, bool numeric) {
  if (sp.width < 0) return s;
  // Width counts runes, not bytes, so Chinese text lines up as printf of the system does.
  size_t runes = 0;
  // Ends only because each step moves on by the length DecodeRune reports, so that length must be
  // at least 1, for malformed bytes too.
  for (size_t i = 0; i < s.size();) {
    i += DecodeRune(s, i).second;
    ++runes;
  }
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = sp.width - runes;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, signPos) + std::string(n, '0') + s.substr(signPos);
  }
  return std::string(n, ' ') + s;
}

std::string IntText(const FmtArg& a, char verb, const Flags& sp) {
  bool neg = false;
  uint64_t mag = 0;
  if (a.Kind == FmtArg::Kind::kInt || a.Kind == FmtArg::Kind::kChar) {
    neg = a.I < 0;
    // Negating the smallest int64 directly would overflow. Adding 1 first keeps the value in
    // range, and the 1 is given back in unsigned arithmetic: -7 becomes -6, then 6, then 7.
    mag = neg ? static_cast<uint64_t>(-(a.I + 1)) + 1 : static_cast<uint64_t>(a.I);
  } else {
    mag = a.U;
  }
  char buf[72];
  switch (verb) {
    case 'o': snprintf(buf, sizeof buf, "%" PRIo64, mag); break;
    case 'x': snprintf(buf, sizeof buf, "%" PRIx64, mag); break;
    case 'X': snprintf(buf, sizeof buf, "%" PRIX64, mag); break;
    case 'b': {
      std::string bits;
      uint64_t m = mag;
      // The low bit comes out first, so each digit goes in front of the earlier ones: 5 builds 1,
      // 01, 101. Testing at the end of the loop gives zero its single digit.
      do { bits.insert(bits.begin(), static_cast<char>('0' + (m & 1))); m >>= 1; } while (m);
      snprintf(buf, sizeof buf, "%s", bits.c_str());
      break;
    }
    default: snprintf(buf, sizeof buf, "%" PRIu64, mag); break;
  }
  std::string digits = buf;
  // Precision is a minimum count of digits, applied before any prefix or sign: 5 under %.3d gives
  // 005.
  if (sp.precision >= 0 && digits.size() < static_cast<size_t>(sp.precision))
    digits.insert(0, sp.precision - digits.size(), '0');
  // Octal gets its leading 0 only if precision or the value has not already supplied one.
  if (sp.sharp && verb == 'o' && digits[0] != '0') digits.insert(0, "0");
  if (sp.sharp && verb == 'x') digits.insert(0, "0x");
  if (sp.sharp && verb == 'X') digits.insert(0, "0X");
  // The sign goes in last so that it stands before the prefix: -255 under %#x gives -0xff.
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  else if (sp.space) digits.insert(0, " ");
  return digits;
}

// Rebuilds a format for snprintf from the flags it can use. Width, '-' and '0' are left out
// because Pad handles them afterwards.
std::string FloatText(double d, char verb, const Flags& sp) {
  char fmtbuf[16];
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
  f += verb;
  snprintf(fmtbuf, sizeof fmtbuf, "%s", f.c_str());
  char buf[512];
  snprintf(buf, sizeof buf, fmtbuf, d);
  return buf;
}

// %v of a float is the shortest text that reads back the same, as %g without a fixed precision.
std::string ShortestFloat(double d) {
  char buf[64];
  // Tries more significant digits until the text reads back as the same double; 17 are enough for
  // any finite one. 1.5 prints as 2 with one digit, which fails, then as 1.5 with two. A NaN
  // equals nothing, so it runs through all the rounds and still comes out as text.
  for (int p = 1; p <= 17; ++p) {
    snprintf(buf, sizeof buf, "%.*g", p, d);
    if (strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string PlainText(const FmtArg& a) {
  switch (a.Kind) {
    case FmtArg::Kind::kStr: return a.S;
    case FmtArg::Kind::kInt: return std::to_string(a.I);
    case FmtArg::Kind::kUint: return std::to_string(a.U);
    case FmtArg::Kind::kDouble: return ShortestFloat(a.D);
    case FmtArg::Kind::kBool: return a.B ? "true" : "false";
    case FmtArg::Kind::kError: return a.E ? a.E.Message() : "<nil>";
    // Outside %c and %q a character shows as its number, so 'A' under %v prints 65.
    case FmtArg::Kind::kChar: return std::to_string(a.I);
  }
  return {};
}

// Two cursors drive the loop: i walks the format and argi names the next unused argument. When
// wrapped is null, %w prints its error but records no cause.
std::string Render(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    Flags sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so %05d means the zero
    // flag and then width 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    auto readNum = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        if (argi < args.size()) dst = static_cast<int>(args[argi].Kind == FmtArg::Kind::kUint ? args[argi].U : args[argi].I);
        // Counts the argument even when there is none, so the verb that follows reports itself as
        // missing.
        ++argi;
        ++i;
        return;
      }
      // -1 marks that no digit was read, and dst then keeps its value. With digits it builds up as
      // usual: 42 goes from -1 to 4 to 42.
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      if (v >= 0) dst = v;
    };
    readNum(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A bare dot means precision 0, as in %.f; readNum overwrites this only if a number or *
      // follows.
      sp.precision = 0;
      readNum(sp.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    std::string text;
    bool numeric = false;
    switch (verb) {
      case 's':
      case 'v':
        if (a.Kind == FmtArg::Kind::kDouble && verb == 'v') text = ShortestFloat(a.D);
        else text = PlainText(a);
        // Lets the zero flag work on integers under %v and %s too; other kinds are padded with
        // spaces.
        numeric = a.Kind == FmtArg::Kind::kInt || a.Kind == FmtArg::Kind::kUint;
        if (verb == 's' && sp.precision >= 0 && a.Kind == FmtArg::Kind::kStr) {
          // Precision cuts runes, not bytes.
          size_t pos = 0;
          // Stops at the end of the text if it has fewer runes than the precision, so short
          // strings pass whole.
          for (int r = 0; r < sp.precision && pos < text.size(); ++r) pos += DecodeRune(text, pos).second;
          text.resize(pos);
        }
        break;
      case 'w':
        text = PlainText(a);
        // A null error prints <nil> and adds no cause.
        if (wrapped && a.Kind == FmtArg::Kind::kError && a.E) wrapped->push_back(a.E);
        break;
      case 'q':
        // Integers are taken as code points and put in single quotes: 65 gives 'A'.
        if (a.Kind == FmtArg::Kind::kInt || a.Kind == FmtArg::Kind::kUint || a.Kind == FmtArg::Kind::kChar) {
          std::string r;
          AppendRune(r, static_cast<int32_t>(a.Kind == FmtArg::Kind::kUint ? a.U : a.I));
          text = "'" + r + "'";
        } else {
          text = Quote(PlainText(a));
        }
        break;
      case 'd':
      case 'o':
      case 'x':
      case 'X':
      case 'b':
        if (a.Kind == FmtArg::Kind::kInt || a.Kind == FmtArg::Kind::kUint || a.Kind == FmtArg::Kind::kChar) {
          text = IntText(a, verb, sp);
          numeric = true;
        } else if (a.Kind == FmtArg::Kind::kStr && (verb == 'x' || verb == 'X')) {
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* digits = verb == 'x' ? lo : up;
          // The bytes must be unsigned here, or those from 0x80 up would give a negative index.
          // The text hk becomes 686b.
          for (unsigned char ch : a.S) {
            text += digits[ch >> 4];
            text += digits[ch & 15];
          }
        } else if (a.Kind == FmtArg::Kind::kDouble && verb == 'x') {
          text = FloatText(a.D, 'a', sp);
        } else {
          text = std::string("%!") + verb + "(" + PlainText(a) + ")";
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        double d = a.Kind == FmtArg::Kind::kDouble ? a.D
                   : a.Kind == FmtArg::Kind::kInt  ? static_cast<double>(a.I)
                                                   : static_cast<double>(a.U);
        // Supplies printf's default for these verbs. %g without a precision takes the shortest
        // exact text instead, so 0.1 stays 0.1.
        if (sp.precision < 0 && (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E')) sp.precision = 6;
        text = (verb == 'g' || verb == 'G') && sp.precision < 0 ? ShortestFloat(d) : FloatText(d, verb, sp);
        numeric = true;
        break;
      }
      case 'c': {
        AppendRune(text, static_cast<int32_t>(a.Kind == FmtArg::Kind::kUint ? a.U : a.I));
        break;
      }
      case 't':
        text = PlainText(a);
        break;
      default:
        text = std::string("%!") + verb + "(" + PlainText(a) + ")";
    }
    out += Pad(std::move(text), sp, numeric);
  }
  // Leftover arguments are listed after the message, so none is lost without a trace.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

// Empty because its caller, the consteval constructor of FormatString, is evaluated only by the
// compiler.
void fmtcheck::FormatStringDoesNotFitItsArguments(std::string_view) {}

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return Render(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  // The format is rendered first, since that fills wrapped, and only then is the list moved into
  // the new error. Causes keep the order of their %w verbs.
  auto rep = std::make_shared<ErrorRep>(Render(format, args, &wrapped));
  rep->Causes = std::move(wrapped);
  return Error(std::move(rep));
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A malformed sequence gives up one byte at a time, so every bad byte gets its own \xNN and
    // Unquote can restore it.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Comes after the switch, since the quote and the backslash are printable and would otherwise
    // go out unescaped.
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      char buf[16];
      snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      char buf[16];
      snprintf(buf, sizeof buf, "\\U%08x", r);
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> Unquote(std::string_view s) {
  // A lone quote would count as both the opening and the closing one.
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '`' && s.back() == '`') {
    auto inner = s.substr(1, s.size() - 2);
    // Raw text has no escapes, so it cannot hold a back-quote of its own.
    if (inner.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  if (s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Fails when the backslash is the last character before the closing quote, which would then be
    // escaped and leave the text open.
    if (++i + 1 > s.size() - 1) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Keeps the digit reads inside s. The last one may still land on the closing quote, which
        // hexval turns away: \x4 followed by the quote is malformed.
        if (i + n >= s.size()) return std::nullopt;
        int32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = hexval(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + h;
        }
        i += n;
        if (e == 'x') out += static_cast<char>(v);
        else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendRune(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes, which Quote does not write, need exactly three digits: \101 is 65, the
          // letter A.
          if (i + 2 >= s.size()) return std::nullopt;
          int v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + (d - '0');
          }
          // Three octal digits reach 511, but only \377, or 255, and below fit a byte.
          if (v > 255) return std::nullopt;
          // i already stands on the first digit, so two steps plus the loop's own pass all three.
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace qv::base
