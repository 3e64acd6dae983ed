#pragma once
// How a failed recovery is coded, for the package and its tests.
#include <string>

#include "base/error.h"

namespace qv::recoveryop {

// The recovery code of an error: the Code of a PathRecoveryError in its chain when that is
// a recovery code, else "recovery_failed".
std::string pathRecoveryErrorCode(const base::Error& err);

}  // namespace qv::recoveryop
