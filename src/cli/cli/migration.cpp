#include "cli/cli/migration.h"

#include <chrono>
#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/common.h"
#include "cli/cli/lifecycle.h"
#include "guardian/daemon/daemon.h"
#include "guardian/state/store.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

constexpr const char* kGuardianLog = "C:\\ProgramData\\qv\\qv-guard.err.log";

bool tunnelIsTheTrouble(const guardianapi::Status& st) {
  if (st.TunnelDown) return true;
  const std::string& e = st.LastError;
  if (e == "tunnel_unreachable" || e == "tunnel_handshake_failed" || e == "tunnel_local_route" ||
      base::HasPrefix(e, "tunnel_unhealthy_undetermined"))
    return true;
  return st.Core && st.Core->Reachable && !st.Core->TunnelHealthy;
}

}  // namespace

install::MigrationSteps GuardianMigrationSteps() {
  using namespace std::chrono_literals;
  install::MigrationSteps s;
  s.Preflight = [](const std::string& configPath) {
    return daemon::CheckDaemonConfig(LocalPath(configPath));
  };
  s.RecordIntent = [](bool on) {
    state::Store store(state::DefaultPaths());
    return store.SaveDesired(on ? "on" : "off");
  };
  s.WaitReady = [](const base::Context& ctx) {
    return WaitGuardianSocket(ctx, platform::MapWindowsPath(kGuardianSocketPath), 10s, 200ms);
  };
  return s;
}

std::pair<std::string, base::Error> MigrateServiceToGuardian(const base::Context& ctx,
                                                             const std::string& executable,
                                                             const std::string& configPath) {
  install::WindowsServiceExecOps ops;
  return install::MigrateToGuardian(ctx, ops, executable, configPath, GuardianMigrationSteps());
}

std::string OneLine(const base::Error& err) {
  if (!err) return "no reason given";
  return base::Join(base::Fields(err.Message()), " ");
}

std::pair<std::vector<std::string>, bool> ServiceMigrationReport(const std::string& verdict,
                                                                 const base::Error& err) {
  if (verdict == "running")
    return {{"✓ The qv service now runs the qv Guardian, and it is up. Protection is as it was; qv status "
             "shows it."},
            true};
  if (verdict == "at_next_start")
    return {
        {"✓ The qv service now runs the qv Guardian (it manages the core and recovers it on its own).",
         "  Protection keeps running untouched; the Guardian takes over the next time the service starts (a "
         "reboot, or qv down then qv up)."},
        true};
  if (verdict == "rolled_back")
    return {{"! Could not switch the qv service to the Guardian, so it was put back exactly as it was: " +
                 OneLine(err),
             std::string("  Full log: ") + kGuardianLog},
            false};
  if (verdict == "unrecognized")
    return {{"! Left the qv service as it was: its definition is not one qv wrote. Re-run qv setup "
             "<client-link> to "
             "switch it to the Guardian."},
            false};
  if (verdict == "preflight_failed")
    return {{"! Left the qv service as it was: the Guardian would not start with this configuration (" +
             OneLine(err) + ")."},
            false};
  if (err) return {{"! Could not read the qv service: " + OneLine(err)}, false};
  return {{}, false};
}

bool PrintServiceMigrationReport(const std::string& verdict, const base::Error& err) {
  auto [lines, ok] = ServiceMigrationReport(verdict, err);
  for (const auto& l : lines) std::cout << l << "\n";
  std::cout.flush();
  return ok;
}

std::string RestartProtectionLabel(const std::string& s) {
  if (s == "off") return "Off";
  if (s == "blocked") return "Blocked";
  if (s == "starting") return "Starting";
  if (s == "recovering") return "Reconnecting";
  if (s == "needs_attention") return "Repair Required";
  return "Protected";
}

RestartOutcome RestartGuardianAfterUpdateVerdict(const base::Context& ctx, const RestartOp& restart,
                                                 const GuardianStatusOp& status, base::Duration limit,
                                                 base::Duration interval, const std::string& installed) {
  RestartOutcome o;
  o.Lines.push_back(
      "  Restarting the qv Guardian on the new version. Protection stays on: the core is swapped behind the "
      "barrier "
      "(a second or two without internet, never in the clear).");
  if (auto e = restart()) {
    o.Lines.push_back(
        "! Could not restart the qv Guardian (" + OneLine(e) +
        "); it loads the new version the next time the qv service starts (Restart-Service qv (in an "
        "administrator PowerShell)).");
    o.Verdict = 1;
    return o;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  guardianapi::Status last;
  bool seen = false;
  for (;;) {
    auto st = status(ctx);
    if (st.ok()) {
      last = *st;
      seen = true;
      if (st->GuardianVersion == installed) {
        if (st->Desired != "on") {
          o.Lines.push_back("✓ The qv Guardian runs " + installed +
                            ". Protection is off; qv up turns it on with the new version.");
          o.Verdict = 0;
          return o;
        }
        if (st->ProtectionState == "protected" && st->CoreVersion == installed) {
          o.Lines.push_back("✓ The qv Guardian and the core run " + installed + "; protection stayed on.");
          o.Verdict = 0;
          return o;
        }
        if (st->ProtectionState == "needs_attention") break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!ctx.WaitFor(interval)) {
      o.Lines.push_back("! Stopped waiting for the qv Guardian: " + OneLine(ctx.Err()));
      o.Verdict = 1;
      return o;
    }
  }
  if (!seen) {
    o.Lines.push_back(std::string("! The qv Guardian did not answer after the restart. Full log: ") +
                      kGuardianLog);
    o.Verdict = 1;
    return o;
  }
  o.Lines.push_back(
      base::Sprintf("! The qv Guardian runs %s, but the core is not on it yet (protection: %s, core %s). "
                    "%sqv status shows where it "
                    "stands; full log: %s",
                    last.GuardianVersion.empty() ? "unknown" : last.GuardianVersion,
                    RestartProtectionLabel(last.ProtectionState),
                    last.CoreVersion.empty() ? "unknown" : last.CoreVersion, "", kGuardianLog));
  o.Verdict = last.GuardianVersion == installed && tunnelIsTheTrouble(last) ? 2 : 1;
  return o;
}

std::vector<std::string> RestartGuardianAfterUpdate(const base::Context& ctx, const RestartOp& restart,
                                                    const GuardianStatusOp& status, base::Duration limit,
                                                    base::Duration interval, const std::string& installed) {
  return RestartGuardianAfterUpdateVerdict(ctx, restart, status, limit, interval, installed).Lines;
}

}  // namespace qv::cli
