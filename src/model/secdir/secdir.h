#pragma once
// Access rules of the system's privileged files and directories. Everything under the
// data directory is read by processes running as LocalSystem, so nothing there may be
// left where an ordinary user could plant or change it.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::secdir {

// Directories made by Ensure: Administrators own them; LocalSystem and Administrators
// have full access and local Users read and execute, all inherited.
inline constexpr const char* kDirSDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";
inline constexpr const char* kAdminDirSDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr const char* kAdminFileSDDL = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr const char* kSocketSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGW;;;BU)";

// Creates or repairs a private directory (and its missing parents). A directory that
// already exists must belong to an administrator; it is then reset to kDirSDDL. The
// owner id has no effect in this edition. Paths are either Windows paths
// ("C:\ProgramData\qv") or this machine's absolute paths.
base::Error Ensure(std::string_view path, int owner, mode_t mode);

// Limits a file or directory to LocalSystem and Administrators.
base::Error RestrictToAdministrators(std::string_view path);

// Opens a control socket to local users (read and write); its owner stays as it is.
base::Error AllowLocalUsersToConnect(std::string_view path);

// True when the path is owned by LocalSystem or the Administrators group.
base::Result<bool> OwnedByAdministrators(std::string_view path);

// The argument checks of Ensure.
base::Error ValidateMode(mode_t mode);

}  // namespace qv::secdir
