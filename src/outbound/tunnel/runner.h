#pragma once
// The contract between the supervisor and a transport kind: a factory starts one child,
// a health check tells whether traffic passes through the child's SOCKS port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::tunnel {

using Duration = std::chrono::nanoseconds;

class Runner {
 public:
  virtual ~Runner() = default;
  // Terminates the child; no error when it was never started.
  virtual base::Error Kill() = 0;
  // Waits until the child has exited and releases it.
  virtual base::Error Wait() = 0;
  // The last lines the child wrote to standard error, oldest first; none from a runner
  // that does not keep them.
  virtual std::vector<std::string> RecentStderr() const { return {}; }
};

using RunnerFactory = std::function<base::Result<std::shared_ptr<Runner>>(const std::string& socksAddr)>;
// Latency in whole milliseconds, or why no byte came through.
using HealthCheck = std::function<base::Result<int64_t>(const std::string& socksAddr)>;
using ProbeEvery = std::function<Duration()>;

}  // namespace qv::tunnel
