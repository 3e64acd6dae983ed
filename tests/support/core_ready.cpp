/*
 * Spawns a Core that captures nothing and polls its runtime state, telling a failed spawn apart
 * from a tunnel that stayed unhealthy.
 */
#include "support/core_ready.h"

#include "core/coreapi/coreapi.h"
#include "support/run_program.h"

namespace qv::testing {

::testing::AssertionResult StartHealthyCore(Core& core, const std::string& exe, const std::string& root,
                                            const std::string& config, uint16_t probePort,
                                            const std::string& output, const std::string& socketPath,
                                            std::chrono::milliseconds limit) {
  if (!core.Start(NoHijackRun(exe, root, config, probePort, output)))
    return ::testing::AssertionFailure() << "the Core could not be started: " << exe;
  bool healthy = WaitUntil(
      [&] {
        // A failed fetch counts as not healthy yet, so polling goes on until the limit.
        auto rt = coreapi::FetchRuntimeState(socketPath);
        return rt.ok() && rt->TunnelHealthy;
      },
      limit, std::chrono::milliseconds(50));
  // The Core is not stopped here; that is left to the caller's object.
  if (!healthy) return ::testing::AssertionFailure() << "the Core never answered healthy: " << Slurp(output);
  return ::testing::AssertionSuccess();
}

}  // namespace qv::testing
