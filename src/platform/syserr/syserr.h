#pragma once
// The Windows system error codes (1231, 5010, 10051 ...) that the stand-in facilities
// answer where Windows would. They share base::SysError with the POSIX errno of the
// calls this machine really makes, so one type carries every OS error number; callers
// compare numbers, never texts.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/syserr.h"

namespace qv::platform {

using base::ErrnoError;
using base::ErrnoOf;
using base::ErrSpace;
using base::SysError;

// The Windows text for a system error code ("The object already exists."), carrying the code.
base::Error WinError(uint32_t code);
// The Windows code carried anywhere in err's chain.
std::optional<uint32_t> WinCodeOf(const base::Error& err);

// Windows system error codes the stand-ins answer.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr uint32_t kErrorHostUnreachable = 1232;
inline constexpr uint32_t kErrorInvalidOwner = 1307;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorInvalidSid = 1337;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr uint32_t kWSAEACCES = 10013;
inline constexpr uint32_t kWSAEINVAL = 10022;
inline constexpr uint32_t kWSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t kWSAENETUNREACH = 10051;
inline constexpr uint32_t kWSAEHOSTUNREACH = 10065;

}  // namespace qv::platform
