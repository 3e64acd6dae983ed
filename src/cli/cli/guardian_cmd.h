#pragma once
// `qv guardian` and the service host that runs a function under the service manager.
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli/app.h"

namespace qv::daemon {
struct DaemonOptions;
}

namespace qv::cli {

struct GuardianCommandDeps {
  std::function<bool()> Privileged;
  std::function<base::Error(const base::Context&, daemon::DaemonOptions)> Run;
  std::function<std::pair<std::string, base::Error>()> EarlyBootFirewall;
  std::function<base::Error()> EnsureEarlyBootUnit;
};

GuardianCommandDeps DefaultGuardianCommandDeps();
Action GuardianAction(GuardianCommandDeps deps);

// Whether the service manager started this process as the service "qv".
bool IsWindowsService();
// Runs fn under the service manager's control until it returns or a stop or shutdown
// cancels its context; the service states are reported along the way.
base::Error ServeWindowsService(std::function<base::Error(const base::Context&)> fn);

}  // namespace qv::cli
