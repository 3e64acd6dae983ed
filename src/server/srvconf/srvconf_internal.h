#pragma once
#include <string>

#include "base/error.h"

namespace qv::srvconf {

// Missing directories made 0755.
base::Error mkdirAll(const std::string& dir);
// Replaced whole with mode 0600, its directory made first.
base::Error writePrivateFile(const std::string& path, const std::string& bytes);

}  // namespace qv::srvconf
