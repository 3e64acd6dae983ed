/*
 * Turns errno values into errors that carry the number beside the text, and finds that number
 * again by walking an error's causes. Building goes from the system's text through an optional
 * prefix to one shared constructor function.
 */
#include "base/syserr.h"

#include <cerrno>
#include <cstring>

namespace qv::base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoErrorText(int errnum, std::string text) {
  auto rep = std::make_shared<SysError>(ErrSpace::kErrno, static_cast<uint32_t>(errnum), std::move(text));
  // As a cause, ErrNotExist can be found by a walk through the chain.
  if (errnum == ENOENT) rep->Causes.push_back(ErrNotExist);
  return Error(std::move(rep));
}

Error ErrnoError(int errnum, std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) text.append(op).append(" ");
  if (!path.empty()) text.append(path);
  if (!text.empty()) {
    // With op alone the text is "open " here; dropping the space gives "open: " rather than "open
    // : ".
    if (text.back() == ' ') text.pop_back();
    text += ": ";
  }
  text += ErrnoText(errnum);
  return ErrnoErrorText(errnum, std::move(text));
}

// Depth first, and the first match wins. A SysError of the other space does not end the search;
// its causes are still tried.
std::optional<uint32_t> SysErrorNumber(const Error& err, ErrSpace space) {
  if (!err) return std::nullopt;
  if (auto* s = dynamic_cast<const SysError*>(err.Rep()); s && s->Space == space) return s->Number;
  for (const auto& c : err.Causes())
    if (auto n = SysErrorNumber(c, space)) return n;
  return std::nullopt;
}

std::optional<uint32_t> ErrnoOf(const Error& err) {
  return SysErrorNumber(err, ErrSpace::kErrno);
}

}  // namespace qv::base
