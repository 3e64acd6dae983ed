#pragma once
// Operating-system error numbers as error values. Two spaces share one type: the
// POSIX errno of the calls this machine really makes (files, sockets), and the
// Windows system error codes (1231, 5010, 10051 ...) that the stand-in facilities
// answer where Windows would. Callers compare numbers, never texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

enum class ErrSpace { kErrno, kWindows };

struct SysError : base::ErrorRep {
  ErrSpace space;
  uint32_t number;
  SysError(ErrSpace s, uint32_t n, std::string text) : base::ErrorRep(std::move(text)), space(s), number(n) {}
};

// "op path: no such file or directory" (an empty op or path is left out), carrying errno.
base::Error ErrnoError(int errnum, std::string_view op = {}, std::string_view path = {});
// The Windows text for a system error code ("The object already exists."), carrying the code.
base::Error WinError(uint32_t code);

// The number carried anywhere in err's chain in the given space.
std::optional<uint32_t> ErrnoOf(const base::Error& err);
std::optional<uint32_t> WinCodeOf(const base::Error& err);

// Windows system error codes the stand-ins answer.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr uint32_t kErrorHostUnreachable = 1232;
inline constexpr uint32_t kErrorInvalidOwner = 1307;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorInvalidSid = 1337;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr uint32_t kWSAEACCES = 10013;
inline constexpr uint32_t kWSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t kWSAENETUNREACH = 10051;
inline constexpr uint32_t kWSAEHOSTUNREACH = 10065;

}  // namespace qv::platform
