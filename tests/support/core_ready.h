#pragma once
// A real Core that the test waits for until it says its tunnel is healthy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/core.h"

namespace qv::testing {

// Starts core as NoHijackRun(exe, root, config, probePort, output) and asks the runtime state
// at socketPath until the tunnel is healthy, within limit; a failure carries the Core's output.
::testing::AssertionResult StartHealthyCore(Core& core, const std::string& exe, const std::string& root,
                                            const std::string& config, uint16_t probePort,
                                            const std::string& output, const std::string& socketPath,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qv::testing
