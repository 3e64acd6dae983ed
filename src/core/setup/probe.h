#pragma once
// Trying a server link before it is written anywhere: a temporary transport exactly as
// the Core would run it, watched until it is healthy or a time limit passes.
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace qv::setup {

// The transport's last measured latency in milliseconds, or why it never came up.
base::Result<int64_t> ProbeServer(const std::string& dataDir, const std::string& link, const std::string& target,
                                  base::Duration limit);

}  // namespace qv::setup
