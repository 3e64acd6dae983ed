#pragma once
// The lifecycle client: `up` and `down` drive the Guardian through one record of
// operations (the service manager, the Guardian's socket and API, its state store, the
// Core's control socket, the firewall). Both commands build it with the same defaults, so
// every time limit of the lifecycle client is set here; each entry can be replaced alone.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/cli/app.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

// The Guardian API operations the lifecycle commands use.
struct GuardianLifecycleClient {
  using Op = std::function<base::Result<guardianapi::Status>(const base::Context&)>;
  Op Up, Down, DownForUpgrade, Status;
  std::function<base::Result<guardianapi::Status>(const base::Context&, const guardianapi::MigrationRequest&)>
      Migrate;
};

struct LifecycleDeps {
  std::function<bool()> Privileged;
  std::function<bool()> GuardianInstalled;
  std::function<base::Error(const std::string& configPath)> WriteGuardianService;
  // Sets the service to start automatically and starts it (running already counts as
  // started); started, when given, tells whether this call started it.
  std::function<base::Error(bool* started)> EnableGuardian;
  std::function<bool(const base::Context&)> WaitSocket;
  std::function<base::Result<bool>(const base::Context&)> LegacyCoreLoaded;
  std::function<base::Error(const base::Context&)> BootoutLegacyCore;
  std::optional<GuardianLifecycleClient> Client;
  base::Duration PollInterval = std::chrono::milliseconds(100);
  std::function<base::Error(const base::Context&)> ShutdownCore;
  std::function<base::Error(const base::Context&)> BootoutGuardian;
  std::function<base::Error(const base::Context&)> StopOrphanedCore;
  std::function<base::Error()> RecordDesiredOff;
  std::function<base::Error()> ClearMaintenanceHold;
  std::function<base::Error()> RemoveBarrier;
  std::function<void()> RemoveCrashFloor;
};

// The defaults; `out` receives the lines the operations print themselves.
LifecycleDeps DefaultServiceLifecycleDeps(std::ostream& out);
// The Guardian API client of the lifecycle: 90 s per request, 1 s to dial.
GuardianLifecycleClient LifecycleClientFor(const std::string& socketPath);

// Runs op under a context that ends after `limit`.
base::Error RunWithTimeout(const base::Context& ctx, base::Duration limit,
                           const std::function<base::Error(const base::Context&)>& op);

// True once the socket accepts a connection; the first dial at once, then every step.
bool WaitGuardianSocket(const base::Context& ctx, const std::string& path, base::Duration limit,
                        base::Duration step);

// ---- up ----

struct UpOutcome {
  guardianapi::Status Status;
  bool LegacyKept = false;
};

// True: the older Core service runs and is kept. started, when given, tells whether this call
// started the Guardian's service (false when it was running already).
base::Result<bool> EnsureGuardianOwnership(const base::Context& ctx, const std::string& configPath,
                                           const LifecycleDeps& deps, bool* started = nullptr);
// Polls until protected; fails on needs_attention, and when protection is turned off after
// the up was accepted (nothing would ever turn it on again for this wait). `out` gets a
// line each time the protection state or the phase changes.
base::Result<guardianapi::Status> WaitGuardianProtected(const base::Context& ctx,
                                                        const GuardianLifecycleClient& client,
                                                        base::Duration interval, guardianapi::Status status,
                                                        std::ostream& out);
base::Result<UpOutcome> GuardianUpLifecycle(const base::Context& ctx, const std::string& configPath,
                                            const LifecycleDeps& deps, std::ostream& out);
std::string UpVersionMismatchMessage(const std::string& guardianVersion, const std::string& installedVersion);
base::Error GuardianUpAction(Invocation& inv, const LifecycleDeps& deps);

// ---- down ----

enum class DownMode { kPlain, kUpgrade };

struct DownOutcome {
  guardianapi::Status Status;
  bool Forced = false;
  base::Error CleanErr;
  bool LegacyCore = false;
};

base::Result<DownOutcome> GuardianDownLifecycleFor(const base::Context& ctx, DownMode mode,
                                                   const std::string& configPath, const LifecycleDeps& deps);
base::Error ForcedGuardianTeardown(const base::Context& ctx, DownMode mode, const base::Error& cleanErr,
                                   const LifecycleDeps& deps);
base::Error NeedsAdminToForceDown(const std::string& reason);
std::string ForcedTeardownNext(const std::string& platform, const std::string& keptPath);
struct DownReport {
  std::vector<std::string> Out, Err;
};
DownReport DownReportLines(const DownOutcome& o);
base::Error GuardianDownAction(Invocation& inv, const LifecycleDeps& deps);

// Asks a running Core to shut down and waits up to `limit` for its socket to close; no
// Core to ask is success.
base::Error ShutdownRunningCoreWithin(const base::Context& ctx, base::Duration limit);
// Stops a Core its Guardian left behind, telling `out` when one was stopped.
base::Error StopOrphanedCore(const base::Context& ctx, std::ostream& out);

}  // namespace qv::cli
