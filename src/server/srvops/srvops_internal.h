#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "server/srvops/srvops.h"

namespace qv::srvops {

// Runs a program with its standard output (and, when asked, its errors) captured.
base::Error runCaptured(const std::vector<std::string>& argv, std::string* out, bool withStderr);

}  // namespace qv::srvops
