#pragma once
// printf-style formatting with the verbs the system's message formats use:
//   %s text, %d decimal, %q double-quoted text with escapes, %v plain value
//   (true/false, an error's message), %o octal, %x/%X hex, %f/%g floats,
//   %c a character, %w an error's text that Errorf keeps as a wrapped cause, %% a percent.
// Flags '-', '0', '+', ' ', width and precision work as in printf.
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
  Kind kind = Kind::kStr;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Error e;

  FmtArg(std::string_view v) : kind(Kind::kStr), s(v) {}          // NOLINT
  FmtArg(const std::string& v) : kind(Kind::kStr), s(v) {}        // NOLINT
  FmtArg(const char* v) : kind(Kind::kStr), s(v ? v : "") {}      // NOLINT
  FmtArg(char v) : kind(Kind::kChar), i(static_cast<unsigned char>(v)) {}  // NOLINT
  FmtArg(bool v) : kind(Kind::kBool), b(v) {}                     // NOLINT
  FmtArg(double v) : kind(Kind::kDouble), d(v) {}                 // NOLINT
  FmtArg(float v) : kind(Kind::kDouble), d(v) {}                  // NOLINT
  FmtArg(const Error& v) : kind(Kind::kError), e(v) {}            // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, char> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Kind::kInt), i(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Kind::kUint), u(v) {}  // NOLINT
};

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, A&&... args) {
  return FormatArgs(format, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Builds an error from a format; every Error argument printed with %w stays reachable as a cause.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error Errorf(std::string_view format, A&&... args) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// The text in double quotes: \" \\ \a \b \f \n \r \t \v, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, bytes that are not
// UTF-8 as \xNN; printable non-ASCII text (Chinese, say) stays as it is.
std::string Quote(std::string_view s);

// Reverses Quote (also accepts back-quoted raw strings). Empty on malformed input.
std::optional<std::string> Unquote(std::string_view s);

}  // namespace qv::base
