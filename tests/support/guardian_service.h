#pragma once
// The real Guardian as the service "qv" of the service-manager stand-in, as installing it
// leaves it: `"<exe>" guardian --config "<config>" --log-file C:\ProgramData\qv\qv-guard.err.log`,
// started automatically.
#include <string>

#include "base/error.h"

namespace qv::testing {

// Defines the service under the current platform root, stopped, as a `qv up` finds it after
// a reboot that did not start it.
base::Error DefineGuardianService(const std::string& exe, const std::string& config);

// Defines the service under the current platform root and starts it; the caller waits for it
// to answer.
base::Error StartGuardianService(const std::string& exe, const std::string& config);

}  // namespace qv::testing
