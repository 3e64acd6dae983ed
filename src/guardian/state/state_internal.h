#pragma once
// Directory chores shared by the store's files, for the package and its tests.
#include <string>

#include "base/error.h"

namespace qv::state {

// Creates the directory (and parents) 0700, sets 0700 and restricts it to
// administrators, on every call, so a widened directory is narrowed again.
base::Error ensurePrivateDirectory(const std::string& path);
// Flushes a directory after a removal. Nothing to do on Windows.
base::Error syncGuardianDirectory(const std::string& path);

}  // namespace qv::state
