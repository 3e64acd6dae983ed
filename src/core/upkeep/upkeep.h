#pragma once
// Route upkeep of a running Core: the repairs that keep the capture honest while it runs,
// the loops that decide when to call them, and the network guard that keeps the status
// report's network warnings.
//
// - Server-bypass refollow: when the main transport has been unhealthy for 120 s, the
//   servers are resolved again; if an address moved, the bypass routes are re-added for
//   the new one and the transport is rebuilt. At most one attempt per 300 s.
// - Routes-ready repair (the loop is capture's WatchRoutesReady): when the routes-ready
//   flag says the capture routes are not installed, they are re-added.
// - The network guard recomputes its warnings every 15 s: here only the warning about an
//   overlay network that started after the Core.
//
// The repairs run under the control lock, so that they never interleave with a confirmed
// change, and they stand down while a change is armed or still being reverted.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "core/capture/step.h"
#include "core/control/control.h"
#include "core/status/status.h"
#include "host/overlay/overlay.h"

namespace qv::upkeep {

// What the repairs work with.
struct RepairDeps {
  std::shared_ptr<std::mutex> Lock;  // the control lock (control::Options::Lock)
  // Whether a confirmed change is armed or its restore still runs (the engine's answer);
  // absent: nothing is ever armed.
  std::function<bool()> Unsettled;
  // Re-resolves the server bypass for the links in use: whether its prefixes changed.
  // Absent: the refollow is never attempted.
  std::function<base::Result<bool>(const base::Context&, const std::vector<std::string>& links)> Refresh;
  // Prepares a re-capture (the routes re-added with the store's current bypass).
  std::function<base::Result<control::Change>(const base::Context&)> Recapture;
  // Rebuilds the main transport on its current link.
  std::function<base::Error(const base::Context&)> Reconnect;
};

// The refollow, the routes-ready reinstall and the reassert as the control server's repairs
// (RefreshRouterServerList stays absent).
control::Repairs NewRepairs(RepairDeps d);

// The refollow worker's loop: waits for ticks (none ends it), and calls refollow no
// earlier than 120 s into an unhealthy spell and no sooner than 300 s after the previous
// attempt. A healthy tick ends the spell but not the spacing. Logs "server_bypass_refollow
// switched to the server's new address" and "server_bypass_refollow failed (the bypass is
// left as it was): %v".
void WatchServerBypass(const std::function<bool()>& healthy,
                       const std::function<control::RefollowResult()>& refollow,
                       const capture::TickFunc& nextTick);

// The prefixes that stay outside the capture: the server bypass, then the user's.
using RoutedAroundFunc = std::function<std::vector<base::IPPrefix>()>;

// Each text as a rule prefix (a bare address as a host prefix), invalid ones skipped.
std::vector<base::IPPrefix> RoutedAroundOf(const std::vector<std::string>& serverBypass,
                                           const std::vector<std::string>& userBypass);

struct NetworkGuardDeps {
  // The overlay networks present now; absent: the machine's.
  std::function<std::vector<overlay::Tenant>()> Detect{};
  // The platform's own collector, under a 4 s budget; absent: none (as on this platform).
  std::function<std::vector<status::Warning>(const base::Context&, const RoutedAroundFunc&)> Collect{};
  // The refresh ticks after the first refresh; absent: every 15 s until the context ends.
  capture::TickFunc Ticks{};
  // Where the refresh loop runs (a worker of the run); absent: it does not run.
  std::function<void(std::function<void(const base::Context&)>)> Start{};
};

class NetworkGuard {
 public:
  NetworkGuard(RoutedAroundFunc routedAround, NetworkGuardDeps deps);
  // A copy of the current list.
  std::vector<status::Warning> Warnings() const;
  // One refresh: the collector's warnings, then "overlay_started_late" for overlays that
  // were not there at the first refresh. Never fails.
  void Refresh(const base::Context& ctx);

 private:
  RoutedAroundFunc routedAround_;
  NetworkGuardDeps deps_;
  std::atomic<std::shared_ptr<const std::vector<status::Warning>>> value_;
  std::once_flag baselineOnce_;
  std::vector<std::string> baseline_;  // written once under baselineOnce_
};

// Makes the guard, runs its first refresh (which fixes the baseline) and starts the loop.
std::shared_ptr<NetworkGuard> StartNetworkGuard(const base::Context& ctx, RoutedAroundFunc routedAround,
                                                NetworkGuardDeps deps = {});

}  // namespace qv::upkeep
