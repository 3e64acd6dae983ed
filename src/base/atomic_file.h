#pragma once
// Whole-file reads and writes. A write never leaves a half-written file behind: readers
// see either the old content or the new one.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/syserr.h"

namespace qv::base {

// Writes data to a temporary file in path's folder, applies mode, flushes it to disk and
// renames it over path. On failure path is untouched and the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace qv::base
