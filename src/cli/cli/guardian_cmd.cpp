// `qv guardian`: the entry of the Guardian role, in a console or under the service manager.
#include "cli/cli/guardian_cmd.h"
#include "cli/cli/update_cmd.h"

#include <iostream>

#include "base/log.h"
#include "cli/cli/common.h"
#include "core/supervisor/signals.h"
#include "guardian/daemon/daemon.h"
#include "guardian/manager/manager.h"
#include "guardian/state/store.h"
#include "install/elevate/elevate.h"
#include "install/install/install.h"

namespace qv::cli {
namespace {

// The message to print, or the error: protection off needs no early-boot firewall, and this
// platform has none to restore.
std::pair<std::string, base::Error> earlyBootFirewall() {
  state::Store store(state::DefaultPaths());
  auto desired = store.LoadDesired();
  // A state that cannot be read comes back as an error with an empty message, so it is never
  // reported as protection being off.
  if (!desired.ok()) return {"", desired.error()};
  if (*desired != "on") return {"protection is off; no early-boot firewall", {}};
  return {"", base::Errorf("restoring the firewall kill switch: %w",
                           base::New("the early-boot firewall is linux-only"))};
}

}  // namespace

GuardianCommandDeps DefaultGuardianCommandDeps() {
  GuardianCommandDeps d;
  d.Privileged = elevate::Privileged;
  d.Run = daemon::RunDaemon;
  d.EarlyBootFirewall = earlyBootFirewall;
  // Windows needs no unit of its own: the service manager starts the Guardian early enough.
  d.EnsureEarlyBootUnit = [] { return base::Error{}; };
  return d;
}

Action GuardianAction(GuardianCommandDeps deps) {
  return [deps](Invocation& inv) -> base::Error {
    // An unset Privileged counts as not privileged, so a caller that leaves the field empty gets a
    // refusal. This test comes before either mode of the command does any work.
    if (!deps.Privileged || !deps.Privileged())
      return base::New("qv guardian requires root (an elevated administrator on Windows)");
    // This mode prints its message and returns, so no output is redirected, no unit is ensured and
    // no daemon is started.
    if (inv.Bool("early-boot-firewall")) {
      if (!deps.EarlyBootFirewall) return base::New("early-boot firewall unavailable");
      auto [msg, err] = deps.EarlyBootFirewall();
      if (err) return err;
      inv.Out() << msg << "\n";
      return {};
    }
    if (!deps.Run) return base::New("Guardian daemon runner unavailable");
    std::string logFile = inv.String("log-file");
    if (!logFile.empty()) {
      if (base::Error e = RedirectProcessOutput(logFile))
        return base::Errorf("qv guardian --%s: %w", "log-file", e);
    }
    // A unit that cannot be installed is only logged. Returning the error here would keep the
    // Guardian from starting and leave the running session without it.
    if (deps.EnsureEarlyBootUnit) {
      if (base::Error e = deps.EnsureEarlyBootUnit())
        base::Logf(
            "could not install the early-boot firewall unit (after a reboot, programs may reach the internet "
            "directly until qv is up): %v",
            e);
    }
    daemon::DaemonOptions opts = daemon::PlatformDaemonOptions(LocalPath(inv.String("config")));
    opts.DNSListen = inv.String("listen-dns");
    opts.UpdateCheck = CheckLatestReleaseAvailability;
    // Reads opts.ConfigPath, so it must stay after PlatformDaemonOptions has built opts.
    opts.AutoUpdate = NewGuardianAutoUpdate(opts.ConfigPath);
    auto legacy = std::make_shared<manager::LegacyCoreLifecycle>();
    legacy->Present = [](const base::Context&) { return install::LegacyCoreLoaded(); };
    legacy->Stop = [](const base::Context&) { return install::BootoutLegacyCoreUnit(); };
    legacy->Remove = [] { return base::Error{}; };
    opts.Legacy = legacy;
    // Under the service manager the context comes from ServeWindowsService, which cancels it on a
    // stop or shutdown control. The lambda holds copies of run and opts, so it does not depend on
    // this frame's variables.
    if (IsWindowsService()) {
      auto run = deps.Run;
      return ServeWindowsService([run, opts](const base::Context& ctx) { return run(ctx, opts); });
    }
    // In a console the signal subscription supplies the context instead. It is a local that
    // outlives the Run call, so the context stays backed by it until the daemon returns.
    supervisor::SignalSubscription signals(inv.Ctx());
    return deps.Run(signals.Context(), opts);
  };
}

}  // namespace qv::cli
