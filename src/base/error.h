#pragma once
// Errors are values. An Error is either empty (success) or points at an immutable
// ErrorRep: a message, an optional lower_snake_case code and the causes it wraps.
// Sentinels are compared by identity through any chain (Is); typed errors derive
// from ErrorRep and are found through a chain with As<T>.
// Error and Result are [[nodiscard]]: an error dropped on the floor is a compiler warning. Where
// an outcome truly changes nothing (closing a connection the caller is done with), say so with
// a cast to void. Errors are immutable once built, so any number of threads may read one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::base {

struct ErrorRep;

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The text of the error ("" for success).
  const std::string& Message() const;
  // This error's own code, else the first code found in its causes ("" when none).
  std::string Code() const;
  const std::vector<Error>& Causes() const;
  const ErrorRep* Rep() const { return rep_.get(); }

  // Identity: two Errors are the same error only when they share one rep.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

struct ErrorRep {
  std::string Message;       // the full text, causes' texts already included where the format said %w
  std::string Code;          // optional machine-readable code
  std::vector<Error> Causes; // wrapped causes, reachable by Is/As
  ErrorRep() = default;
  explicit ErrorRep(std::string m, std::string c = {}) : Message(std::move(m)), Code(std::move(c)) {}
  virtual ~ErrorRep() = default;
};

// A new error with the given text and no cause.
Error New(std::string message);
// A new error carrying a code; its text is the message.
Error NewCoded(std::string code, std::string message);
// Wraps cause as "context: cause" (the common lower-case context form).
Error Wrap(const Error& cause, std::string_view context);
// An error whose text is `message` and which wraps `cause` (no text is added).
Error WrapAs(const Error& cause, std::string message);
// Carries a code while keeping the inner message unchanged.
Error Tag(const Error& inner, std::string code);
// Two causes joined: the texts on separate lines, both reachable. Empty errors are dropped.
Error Join(const Error& a, const Error& b);
Error Join(const std::vector<Error>& errs);

// True when target appears anywhere in err's chain (err itself included).
bool Is(const Error& err, const Error& target);

// The first rep in the chain of dynamic type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Rep())) return t;
  for (const auto& c : err.Causes())
    if (auto* t = As<T>(c)) return t;
  return nullptr;
}

// Makes an Error from a typed rep: MakeError<HTTPError>(args...).
template <class T, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}                  // NOLINT: implicit by design
  Result(Error e) : err_(std::move(e)) {                  // NOLINT
    if (!err_) err_ = New("internal: empty error in Result");
  }
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace qv::base
