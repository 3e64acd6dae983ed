#pragma once
// The file rule of Windows that replacing a running program meets: the image of a running
// process cannot be deleted, nor can another file be renamed over it (access denied, 5),
// while the image itself may be renamed to another name and keeps running from there.
// Processes and their images come from /proc; this keeps no state of its own.
#include <string>

#include "base/error.h"

namespace qv::platform::winfile {

// Whether a running process's image is the file at path (the same file, whatever its name).
bool ImageInUse(const std::string& path);

// Renames from to to, replacing an existing to, unless to is a running image.
base::Error Rename(const std::string& from, const std::string& to);
// Deletes the file, unless it is a running image.
base::Error Remove(const std::string& path);

}  // namespace qv::platform::winfile
