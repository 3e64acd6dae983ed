#pragma once
// reconnect and uninstall, with the operations they use given as values so that their
// order and their reports can be exercised without a Core or a service.
#include <functional>
#include <iosfwd>

#include "base/context.h"
#include "base/error.h"

namespace qv::cli {

struct ReconnectDependencies {
  std::ostream* Out = nullptr;
  std::function<base::Error(const base::Context&)> CoreReconnect;
};
base::Error ReconnectWithDependencies(const base::Context& ctx, bool json, const ReconnectDependencies& d);
base::Error ReconnectCoreDirectly(const base::Context& ctx, bool json, std::ostream& out,
                                  const std::function<base::Error(const base::Context&)>& coreReconnect);

// The Core's reconnect control on its socket: POST /v0/reconnect, and whether it offers a
// safe reconnect (GET /v0/capabilities).
base::Error CoreReconnectControl(const base::Context& ctx, const std::string& socketPath);
base::Result<bool> CoreSupportsSafeReconnect(const std::string& socketPath);

struct UninstallDependencies {
  std::function<bool()> Privileged;
  std::function<base::Error()> RecordDesiredOff;
  std::function<base::Error(const base::Context&)> ShutdownCore;
  std::function<base::Error()> RemoveService;
  std::function<base::Error(const base::Context&)> StopOrphanedCore;
  std::function<base::Error()> RemoveBarrier;
  std::function<void()> RemoveCrashFloor;
};
UninstallDependencies DefaultUninstallDependencies(std::ostream& out);
// Every step runs even when an earlier one failed; the failures are printed, then returned
// joined.
base::Error UninstallServiceAction(const base::Context& ctx, std::ostream& out,
                                   const UninstallDependencies& d);

}  // namespace qv::cli
