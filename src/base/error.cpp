/*
 * Builds and searches error chains. An error is a shared pointer to a rep, and wrapping makes a
 * new rep that lists the old error among its causes, so existing errors are never altered. The
 * lookups walk those causes depth first, in the order they were added.
 */
#include "base/error.h"

namespace qv::base {

namespace {
// Message and Causes return references, so an empty error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return rep_ ? rep_->Message : kEmpty; }

std::string Error::Code() const {
  if (!rep_) return {};
  if (!rep_->Code.empty()) return rep_->Code;
  for (const auto& c : rep_->Causes) {
    auto code = c.Code();
    if (!code.empty()) return code;
  }
  return {};
}

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->Causes : kNoCauses; }

Error New(std::string message) { return Error(std::make_shared<const ErrorRep>(std::move(message))); }

Error NewCoded(std::string code, std::string message) {
  return Error(std::make_shared<const ErrorRep>(std::move(message), std::move(code)));
}

Error Wrap(const Error& cause, std::string_view context) {
  // Success stays success, so a result can be wrapped without testing it first.
  if (!cause) return cause;
  auto rep = std::make_shared<ErrorRep>(std::string(context) + ": " + cause.Message());
  rep->Causes.push_back(cause);
  return Error(std::move(rep));
}

Error WrapAs(const Error& cause, std::string message) {
  auto rep = std::make_shared<ErrorRep>(std::move(message));
  // Unlike Wrap, an empty cause still produces an error, just one without causes.
  if (cause) rep->Causes.push_back(cause);
  return Error(std::move(rep));
}

Error Tag(const Error& inner, std::string code) {
  if (!inner) return inner;
  auto rep = std::make_shared<ErrorRep>(inner.Message(), std::move(code));
  // Keeping inner as a cause lets Is and As still find it behind the new code.
  rep->Causes.push_back(inner);
  return Error(std::move(rep));
}

Error Join(const Error& a, const Error& b) { return Join(std::vector<Error>{a, b}); }

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs)
    if (e) kept.push_back(e);
  // Joining nothing but empty errors counts as success.
  if (kept.empty()) return Error();
  auto rep = std::make_shared<ErrorRep>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) rep->Message += "\n";
    rep->Message += kept[i].Message();
  }
  // Moved only after the loop above has read the messages.
  rep->Causes = std::move(kept);
  return Error(std::move(rep));
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other, but an empty one never matches a real one.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

}  // namespace qv::base
