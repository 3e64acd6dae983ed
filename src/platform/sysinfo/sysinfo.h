#pragma once
// The computer's names as GetComputerNameExW gives them. The primary DNS suffix lives
// where Windows keeps it, the "Domain" value of the TCP/IP parameters key of
// HKEY_LOCAL_MACHINE (empty on a machine that is in no domain); the host name is this
// machine's own.
#include <cstddef>
#include <string>

#include "base/error.h"

namespace qv::platform::sysinfo {

enum class ComputerNameFormat { kDnsHostname = 1, kDnsDomain = 2 };

inline constexpr const char* kTcpipParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// bufferUnits: the caller's buffer in UTF-16 units, the terminating zero included; a
// name that does not fit gives ERROR_MORE_DATA (234).
base::Result<std::string> GetComputerNameEx(ComputerNameFormat format, size_t bufferUnits);

}  // namespace qv::platform::sysinfo
