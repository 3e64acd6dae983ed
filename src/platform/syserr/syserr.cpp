#include "platform/syserr/syserr.h"

#include <cctype>
#include <cstring>

namespace qv::platform {

namespace {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string WinText(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorNotFound:
      return "Element not found.";
    case kErrorNetworkUnreachable:
    case kErrorHostUnreachable:
      return "The network location cannot be reached. For information about network troubleshooting, see "
             "Windows Help.";
    case kErrorInvalidOwner:
      return "This security ID may not be assigned as the owner of this object.";
    case kErrorNoneMapped:
      return "No mapping between account names and security IDs was done.";
    case kErrorInvalidSid:
      return "The security ID structure is invalid.";
    case kErrorObjectAlreadyExists:
      return "The object already exists.";
    case kWSAEACCES:
      return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case kWSAEADDRNOTAVAIL:
      return "The requested address is not valid in its context.";
    case kWSAENETUNREACH:
      return "A socket operation was attempted to an unreachable network.";
    case kWSAEHOSTUNREACH:
      return "A socket operation was attempted to an unreachable host.";
  }
  return "Windows error " + std::to_string(code);
}

std::optional<uint32_t> Find(const base::Error& err, ErrSpace space) {
  if (!err) return std::nullopt;
  if (auto* s = dynamic_cast<const SysError*>(err.Rep()); s && s->space == space) return s->number;
  for (const auto& c : err.Causes())
    if (auto n = Find(c, space)) return n;
  return std::nullopt;
}

}  // namespace

base::Error ErrnoError(int errnum, std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) text.append(op).append(" ");
  if (!path.empty()) text.append(path);
  if (!text.empty()) {
    if (text.back() == ' ') text.pop_back();
    text += ": ";
  }
  text += ErrnoText(errnum);
  return base::MakeError<SysError>(ErrSpace::kErrno, static_cast<uint32_t>(errnum), std::move(text));
}

base::Error WinError(uint32_t code) {
  return base::MakeError<SysError>(ErrSpace::kWindows, code, WinText(code));
}

std::optional<uint32_t> ErrnoOf(const base::Error& err) {
  return Find(err, ErrSpace::kErrno);
}
std::optional<uint32_t> WinCodeOf(const base::Error& err) {
  return Find(err, ErrSpace::kWindows);
}

}  // namespace qv::platform
