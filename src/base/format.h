#pragma once
// printf-style formatting with the verbs the system's message formats use:
//   %s text, %d decimal, %q double-quoted text with escapes, %v plain value
//   (true/false, an error's message), %o octal, %x/%X hex, %f/%g floats,
//   %c a character, %w an error's text that Errorf keeps as a wrapped cause, %% a percent.
// Flags '-', '0', '+', ' ', width and precision work as in printf.
// Every function here is pure and safe to call from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qv::base {

struct FmtArg {
  enum class Kind { kStr, kInt, kUint, kDouble, kBool, kError, kChar };
  enum Kind Kind = Kind::kStr;
  std::string S;
  int64_t I = 0;
  uint64_t U = 0;
  double D = 0;
  bool B = false;
  Error E;

  FmtArg(std::string_view v) : Kind(Kind::kStr), S(v) {}          // NOLINT
  FmtArg(const std::string& v) : Kind(Kind::kStr), S(v) {}        // NOLINT
  FmtArg(const char* v) : Kind(Kind::kStr), S(v ? v : "") {}      // NOLINT
  FmtArg(char v) : Kind(Kind::kChar), I(static_cast<unsigned char>(v)) {}  // NOLINT
  FmtArg(bool v) : Kind(Kind::kBool), B(v) {}                     // NOLINT
  FmtArg(double v) : Kind(Kind::kDouble), D(v) {}                 // NOLINT
  FmtArg(float v) : Kind(Kind::kDouble), D(v) {}                  // NOLINT
  FmtArg(const Error& v) : Kind(Kind::kError), E(v) {}            // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, char> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : Kind(Kind::kInt), I(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : Kind(Kind::kUint), U(v) {}  // NOLINT
};

// Build-time check of a format against its arguments. A format written as a literal is
// read by the compiler: a verb without its argument, an argument without its verb, an
// unknown verb or an integer verb given text fails the build instead of printing
// %!(MISSING) inside a fixed message. CheckFormat<A...>(f) returns the reason ("" when
// the format fits) so tests can pin the rules with static_assert.
namespace fmtcheck {

enum class ArgClass { kStr, kInt, kChar, kBool, kFloat, kError, kOther };

template <class T>
constexpr ArgClass ClassOf() {
  if constexpr (std::is_same_v<T, bool>) return ArgClass::kBool;
  else if constexpr (std::is_same_v<T, char>) return ArgClass::kChar;
  else if constexpr (std::is_integral_v<T>) return ArgClass::kInt;
  else if constexpr (std::is_floating_point_v<T>) return ArgClass::kFloat;
  else if constexpr (std::is_base_of_v<Error, T>) return ArgClass::kError;
  else if constexpr (std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, const char*> ||
                     std::is_same_v<T, char*>)
    return ArgClass::kStr;
  else return ArgClass::kOther;
}

constexpr bool IsIntegerLike(ArgClass c) {
  return c == ArgClass::kInt || c == ArgClass::kChar || c == ArgClass::kOther;
}

// The reason a format does not fit arguments of these classes, or "" when it does.
constexpr std::string_view CheckFormatClasses(std::string_view f, const ArgClass* args, size_t n) {
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (++i >= f.size()) return "the format ends inside a verb";
    if (f[i] == '%') continue;
    while (i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ' || f[i] == '#')) ++i;
    for (int part = 0; part < 2; ++part) {
      if (i < f.size() && f[i] == '*') {
        if (argi >= n) return "a * width or precision has no argument";
        if (!IsIntegerLike(args[argi])) return "a * width or precision takes an integer";
        ++argi;
        ++i;
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      }
      if (part == 0) {
        if (i < f.size() && f[i] == '.') ++i;
        else break;
      }
    }
    if (i >= f.size()) return "the format ends inside a verb";
    const char verb = f[i];
    if (argi >= n) return "a verb has no argument";
    const ArgClass a = args[argi++];
    switch (verb) {
      case 's': case 'v': case 'q': case 't':
        break;
      case 'w':
        if (a != ArgClass::kError && a != ArgClass::kOther) return "%w takes an error";
        break;
      case 'd': case 'o': case 'b': case 'c':
        if (!IsIntegerLike(a)) return "an integer verb takes an integer";
        break;
      case 'x': case 'X':
        if (a == ArgClass::kBool || a == ArgClass::kError) return "%x takes an integer, text or a float";
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        if (a == ArgClass::kStr || a == ArgClass::kBool || a == ArgClass::kError)
          return "a float verb takes a number";
        break;
      default:
        return "unknown verb";
    }
  }
  if (argi < n) return "an argument has no verb";
  return "";
}

template <class... A>
constexpr std::string_view CheckFormat(std::string_view f) {
  constexpr ArgClass kinds[sizeof...(A) + 1] = {ClassOf<std::decay_t<A>>()..., ArgClass::kOther};
  return CheckFormatClasses(f, kinds, sizeof...(A));
}

// Not constexpr on purpose: reaching it while the compiler checks a literal format stops the
// build, and the diagnostic shows this name beside the call.
void FormatStringDoesNotFitItsArguments(std::string_view reason);

}  // namespace fmtcheck

// A format checked against the (decayed) types of its arguments when it is a literal.
template <class... A>
class FormatString {
 public:
  template <class S, std::enable_if_t<std::is_convertible_v<const S&, std::string_view>, int> = 0>
  consteval FormatString(const S& s) : text_(s) {  // NOLINT: implicit by design
    std::string_view reason = fmtcheck::CheckFormat<A...>(text_);
    if (!reason.empty()) fmtcheck::FormatStringDoesNotFitItsArguments(reason);
  }
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <class... A>
using FormatFor = FormatString<std::decay_t<A>...>;

// Formats with a format known only at run time: nothing checks it before it runs, and a
// mismatch shows in the text (%!s(MISSING), %!(EXTRA ...)).
std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

// Sprintf and Errorf take their format as a literal, checked when the call is compiled.
template <class... A>
std::string Sprintf(FormatFor<A...> format, A&&... args) {
  return FormatArgs(format.get(), std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Builds an error from a format; every Error argument printed with %w stays reachable as a cause.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error Errorf(FormatFor<A...> format, A&&... args) {
  return ErrorfArgs(format.get(), std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// The text in double quotes: \" \\ \a \b \f \n \r \t \v, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, bytes that are not
// UTF-8 as \xNN; printable non-ASCII text (Chinese, say) stays as it is.
std::string Quote(std::string_view s);

// Reverses Quote (also accepts back-quoted raw strings). Empty on malformed input.
std::optional<std::string> Unquote(std::string_view s);

}  // namespace qv::base
