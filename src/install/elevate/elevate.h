#pragma once
// Who this process runs as, as the installer asks it.
#include <string>

namespace qv::elevate {

// True for an elevated administrator token; LocalSystem counts as elevated.
bool Privileged();
// The account identifier of the process's user, "" when it cannot be read.
std::string CurrentUserSID();

}  // namespace qv::elevate
