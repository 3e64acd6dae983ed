#include "platform/syserr/syserr.h"

namespace qv::platform {

namespace {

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
    case 234:
      return "More data is available.";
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
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    case kErrorObjectAlreadyExists:
      return "The object already exists.";
    case kWSAEACCES:
      return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case kWSAEINVAL:
      return "An invalid argument was supplied.";
    case kWSAEADDRNOTAVAIL:
      return "The requested address is not valid in its context.";
    case kWSAENETUNREACH:
      return "A socket operation was attempted to an unreachable network.";
    case kWSAEHOSTUNREACH:
      return "A socket operation was attempted to an unreachable host.";
  }
  return "Windows error " + std::to_string(code);
}

}  // namespace

base::Error WinError(uint32_t code) {
  return base::MakeError<SysError>(ErrSpace::kWindows, code, WinText(code));
}

std::optional<uint32_t> WinCodeOf(const base::Error& err) {
  return base::SysErrorNumber(err, ErrSpace::kWindows);
}

}  // namespace qv::platform
