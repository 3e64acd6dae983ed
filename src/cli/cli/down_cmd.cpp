// down: the clean path through the Guardian and, for an administrator, the forced teardown
// that does the same work from outside when the Guardian cannot.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <ostream>

#include "base/fd.h"
#include "base/format.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/lifecycle.h"
#include "cli/cli/logs_cmd.h"
#include "cli/cli/status_report.h"
#include "core/coreapi/coreapi.h"
#include "guardian/corerunner/runner.h"
#include "guardian/guardianapi/client.h"
#include "install/install/install.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

// Begins with a blank because it is put straight after the command: "qv down" and this give one
// phrase.
constexpr const char* kAdminShell = " in an administrator PowerShell";

// True when something accepts the connection. A socket file left by a dead process refuses it and
// so counts as not answering.
bool socketAnswers(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  // Copies no terminator: the structure was zeroed and the length check leaves at least one zero
  // byte behind the path.
  std::memcpy(sa.sun_path, path.data(), path.size());
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Asks about every 200 ms until nobody answers, the limit has passed or the context ends. These
// endings look alike to the caller, so returning is no proof that the Core has gone.
void waitCoreSocketClosed(const base::Context& ctx, const std::string& path, base::Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!socketAnswers(path)) return;
    if (!ctx.WaitFor(200ms)) return;
  }
}

// The defaults mean "unknown": a Core may be running, but nobody confirmed it. {true, true} is a
// definite yes and {false, true} a definite no.
struct LegacyAnswer {
  bool mayRun = true;
  bool confirmed = false;
};

// A missing hook, an error and the 5 s timeout all give "unknown". An administrator's down then
// takes the forced path, while an ordinary user's goes on to try the clean one.
LegacyAnswer legacyCoreMayBeRunning(const base::Context& ctx, const LifecycleDeps& d) {
  if (!d.LegacyCoreLoaded) return {};
  auto [c, cancel] = base::WithTimeout(ctx, 5s);
  auto r = d.LegacyCoreLoaded(c);
  cancel({});
  if (!r.ok()) return {};
  return {*r, true};
}

// A missing hook is success, because there is then no such unit to switch off on this platform.
base::Error disarmLegacyCoreUnit(const base::Context& ctx, const LifecycleDeps& d) {
  if (!d.BootoutLegacyCore) return {};
  if (auto e = RunWithTimeout(ctx, 10s, d.BootoutLegacyCore))
    return base::Errorf(
        "could not disable the older Core's start-at-boot (launchd job): %w\nIt has KeepAlive set, so it may "
        "restart itself. Run qv uninstall — that stops and removes both legacy labels (com.holvik.qv and "
        "com.legacy.qv), whereas booting out just one of them can miss",
        e);
  return {};
}

// An upgrade uses a request of its own, so the Guardian can tell a pause for new files from the
// user's wish to stay off.
base::Result<guardianapi::Status> cleanGuardianDown(const base::Context& ctx, DownMode mode,
                                                    const LifecycleDeps& d) {
  if (!d.Client) return base::New("Guardian lifecycle dependencies unavailable");
  return mode == DownMode::kUpgrade ? d.Client->DownForUpgrade(ctx) : d.Client->Down(ctx);
}

// The way for a user without administrator rights. It can only ask the Guardian; wherever force
// would be needed it returns a sentence naming the command to run instead.
base::Result<guardianapi::Status> ownerGuardianDown(const base::Context& ctx, DownMode mode,
                                                    const LifecycleDeps& d) {
  if (!d.WaitSocket || !d.WaitSocket(ctx)) return NeedsAdminToForceDown("the qv Guardian is not answering");
  auto legacy = legacyCoreMayBeRunning(ctx, d);
  // Needs a confirmed yes. Refusing on "unknown" would turn users away whenever the question
  // itself failed.
  if (legacy.mayRun && legacy.confirmed)
    return NeedsAdminToForceDown("an older qv Core that the Guardian does not manage is running");
  auto st = cleanGuardianDown(ctx, mode, d);
  if (st.ok()) return st;
  // The Guardian is well but refuses this caller, so the message speaks of rights and not of a
  // failed shutdown.
  if (auto* h = base::As<guardianapi::HTTPError>(st.error()); h && h->Code == "requires_menu_or_root")
    return base::Errorf(
        "this version of the qv Guardian only lets an administrator turn protection off: run %s%s",
        std::string("qv down"), std::string(kAdminShell));
  return NeedsAdminToForceDown(
      base::Sprintf("the qv Guardian could not turn protection off cleanly (%v)", st.error()));
}

// After a forced stop there is no Guardian left to ask, so its status is made up here.
guardianapi::Status offStatus() {
  guardianapi::Status s;
  s.ProtectionState = "off";
  return s;
}

}  // namespace

// The reason comes first, as in "the qv Guardian is not answering; forcing protection off needs
// administrator rights: run qv down in an administrator PowerShell".
base::Error NeedsAdminToForceDown(const std::string& reason) {
  return base::Errorf("%s; forcing protection off needs administrator rights: run %s%s", reason,
                      std::string("qv down"), std::string(kAdminShell));
}

std::string ForcedTeardownNext(const std::string& platform, const std::string& keptPath) {
  (void)platform;
  return "Next: qv uninstall(要在管理员 PowerShell 里跑) (stops every service and restores the network, "
         "keeping " +
         keptPath + ").";
}

// Runs its steps in a fixed order and goes on after a failure, collecting each error, so that one
// stuck part does not keep the network blocked. Hooks that are not set are skipped, except
// BootoutGuardian, without which nothing is started.
base::Error ForcedGuardianTeardown(const base::Context& ctx, DownMode mode, const base::Error& cleanErr,
                                   const LifecycleDeps& d) {
  if (!d.BootoutGuardian)
    return base::New(
        "Guardian could not shut down cleanly, and forced teardown is not available on this platform");
  // An upgrade leaves the recorded wish and the maintenance hold alone, so protection can come
  // back afterwards.
  const bool plain = mode == DownMode::kPlain;
  std::vector<base::Error> failed;
  base::Error firstIntent;
  // Written before anything is stopped, so the wish stands even if this process is ended halfway.
  // Its error is held back until the second attempt at the end.
  if (plain && d.RecordDesiredOff) firstIntent = d.RecordDesiredOff();
  if (plain && d.ClearMaintenanceHold)
    if (auto e = d.ClearMaintenanceHold())
      failed.push_back(base::Errorf("clearing the maintenance hold: %w", e));
  // The Core is asked to exit before its service is stopped, because a Core that leaves by itself
  // restores what it installed.
  if (d.ShutdownCore)
    if (auto e = d.ShutdownCore(ctx))
      failed.push_back(base::Errorf("shutting Core down cooperatively: %w", e));
  if (auto e = d.BootoutGuardian(ctx)) failed.push_back(base::Errorf("stopping the Guardian service: %w", e));
  // Follows the stop of the Guardian, which could otherwise start another Core in place of the one
  // removed.
  if (d.StopOrphanedCore)
    if (auto e = d.StopOrphanedCore(ctx))
      failed.push_back(base::Errorf("stopping a Core left behind by Guardian: %w", e));
  if (d.RemoveBarrier)
    if (auto e = d.RemoveBarrier())
      failed.push_back(base::Errorf("removing the barrier blocking routes: %w", e));
  if (plain && d.RecordDesiredOff) {
    // Only a record that failed both times leaves the next boot wanting protection.
    base::Error second = d.RecordDesiredOff();
    if (firstIntent && second)
      failed.push_back(base::Errorf(
          "recording the intent to stop (protection may still start itself on the next boot): %w",
          base::Join(firstIntent, second)));
  }
  // cleanErr alone is no failure: if every step here worked, protection is off and the earlier
  // clean attempt no longer matters. It is added just to explain a teardown that failed as well.
  if (failed.empty()) return {};
  base::Error joined = base::Join(failed);
  if (cleanErr)
    joined = base::Join(base::Errorf("Guardian's shutdown transaction failed: %w", cleanErr), joined);
  return base::Errorf("the forced stop did not finish every step:\n%w\n%s", joined,
                      ForcedTeardownNext("windows", kDefaultConfigPath));
}

// Tries the clean way first where it can work and falls back to force for an administrator. Forced
// and CleanErr in the outcome record which way was taken; DownReportLines words its warnings from
// them.
base::Result<DownOutcome> GuardianDownLifecycleFor(const base::Context& ctx, DownMode mode,
                                                   const std::string& configPath, const LifecycleDeps& d) {
  (void)configPath;
  DownOutcome o;
  // A missing Privileged hook counts as no rights, so force is not used by accident.
  if (!d.Privileged || !d.Privileged()) {
    auto st = ownerGuardianDown(ctx, mode, d);
    if (!st.ok()) return st.error();
    o.Status = *st;
    return o;
  }
  // Whatever happens below, what a crashed Core leaves behind goes too.
  struct CrashFloorSweep {
    const LifecycleDeps& d;
    ~CrashFloorSweep() {
      if (d.RemoveCrashFloor) d.RemoveCrashFloor();
    }
  } sweep{d};

  if (!d.WaitSocket || !d.WaitSocket(ctx)) {
    // The clean error is empty because no clean shutdown was tried; the report then says that the
    // Guardian did not respond.
    if (auto e = ForcedGuardianTeardown(ctx, mode, {}, d)) return e;
    o.Forced = true;
    o.Status = offStatus();
    return o;
  }
  auto legacy = legacyCoreMayBeRunning(ctx, d);
  // "Unknown" is enough here, unlike on the unprivileged path: a clean down could report success
  // while a Core outside the Guardian's control keeps running.
  if (legacy.mayRun) {
    // Switched off before the teardown, so that the unit does not restart the Core while it is
    // being stopped.
    base::Error disarm = disarmLegacyCoreUnit(ctx, d);
    base::Error teardown = ForcedGuardianTeardown(ctx, mode, {}, d);
    // When the older Core was not confirmed, its unit may not exist at all, so failing to switch
    // it off is not held against the result. The teardown's error counts either way.
    base::Error joined = base::Join(legacy.confirmed ? disarm : base::Error{}, teardown);
    if (joined) return joined;
    o.Forced = true;
    o.LegacyCore = true;
    o.Status = offStatus();
    return o;
  }
  auto st = cleanGuardianDown(ctx, mode, d);
  if (st.ok()) {
    o.Status = *st;
    return o;
  }
  // A Guardian that turned the connection away for want of a slot is running and healthy:
  // stopping it by force would be wrong; its sentence says to try again.
  if (auto* h = base::As<guardianapi::HTTPError>(st.error()); h && h->Code == "connections_busy")
    return st.error();
  if (auto e = ForcedGuardianTeardown(ctx, mode, st.error(), d)) return e;
  o.Forced = true;
  // Kept although the outcome is a success, so the report can say why force was needed.
  o.CleanErr = st.error();
  o.Status = offStatus();
  return o;
}

// Splits the text by stream: warnings go to Err, results and advice to Out. LegacyCore is tested
// before CleanErr, as that path sets no clean error and would otherwise read as a silent Guardian.
DownReport DownReportLines(const DownOutcome& o) {
  const std::string warn = "⚠️  ";
  const std::string lineA =
      "Done: recorded the intent to stop, asked Core to exit (so it restores what it installed), stopped the "
      "Guardian "
      "service and any Core it left behind, removed the barrier and what a crashed Core leaves behind.";
  const std::string lineB =
      "Please check whether your network is back (qv status, or just open any web page). If it is still "
      "broken, run "
      "qv uninstall (it keeps /etc/qv).";
  DownReport r;
  if (o.Forced) {
    if (o.LegacyCore)
      r.Err.push_back(
          warn +
          "An older Core outside Guardian's control may be running, so the forced teardown was used instead "
          "(it is the only path that can stop it).");
    else if (o.CleanErr)
      r.Err.push_back(
          warn +
          base::Sprintf("Guardian's clean shutdown failed (%v), so the forced teardown was used instead",
                        o.CleanErr) +
          ".");
    else
      r.Err.push_back(warn + "Guardian did not respond, so the forced teardown was used instead.");
    r.Out = {lineA, lineB};
    return r;
  }
  const std::string& p = o.Status.ProtectionState;
  // An empty state counts as off, the same test that GuardianDownAction makes for its closing
  // line.
  if (p.empty() || p == "off") {
    r.Out.push_back("✅ Protection is off. It stays off after a reboot; qv up turns it back on.");
    return r;
  }
  // The brackets hold the Guardian's last error or, if that is empty, the state word itself.
  r.Err.push_back(warn + "Guardian could not confirm that protection is off (" +
                  (o.Status.LastError.empty() ? p : o.Status.LastError) + ").");
  r.Out = {
      "The teardown steps all ran, but a qv Core process may still be running on this system (from another "
      "terminal's qv run, say, or left over from an older version).",
      "To see which process: Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log (in an administrator "
      "PowerShell). Once you are satisfied, qv uninstall clears everything out."};
  return r;
}

// Returns an error just when the lifecycle failed. A stop that ran but could not be confirmed
// shows as a warning on standard error and returns none.
base::Error GuardianDownAction(Invocation& inv, const LifecycleDeps& deps) {
  StepLine(inv.Out(), "Guardian", "stopping qv protection and restoring the network");
  inv.Out().flush();
  auto o = GuardianDownLifecycleFor(inv.Ctx(), DownMode::kPlain, kDefaultConfigPath, deps);
  if (!o.ok()) return o.error();
  const std::string& p = o->Status.ProtectionState;
  StepDone(inv.Out(), "Guardian",
           o->Forced                   ? "qv was force-stopped"
           : (p.empty() || p == "off") ? "qv stopped, network restored"
                                       : "the stop ran, but could not be confirmed");
  auto lines = DownReportLines(*o);
  for (const auto& l : lines.Err) inv.Err() << l << "\n";
  // Flushed before the other stream is written, so that on a shared terminal the warning stands
  // above the advice.
  inv.Err().flush();
  for (const auto& l : lines.Out) inv.Out() << l << "\n";
  return {};
}

base::Error downAction(Invocation& inv) {
  base::Error e = GuardianDownAction(inv, DefaultServiceLifecycleDeps(inv.Out()));
  // Runs after success and failure alike and is handed the error, which is then returned
  // unchanged.
  AutoArchiveAfterClientCommand("down", e, true);
  return e;
}

base::Error ShutdownRunningCoreWithin(const base::Context& ctx, base::Duration limit) {
  std::string path = platform::MapWindowsPath(StatusSocketPath());
  auto rt = coreapi::FetchRuntimeStateContext(ctx, path);
  if (!rt.ok()) return {};  // no Core to ask
  // The shutdown request names the process it is meant for, so without a positive PID nothing is
  // asked and nothing is waited for.
  if (rt->PID > 0) {
    if (auto e = coreapi::ShutdownControl(ctx, path, rt->PID))
      return base::Errorf("asking Core (PID %d) to shut down cooperatively: %w", rt->PID, e);
    // Running out of time is not an error here; a Core that is still alive is left to the
    // StopOrphanedCore step of the teardown.
    waitCoreSocketClosed(ctx, path, limit);
  }
  return {};
}

// Uses a runner built just for this call, with the installed service executable and the default
// settings path, to find and stop the Core.
base::Error StopOrphanedCore(const base::Context& ctx, std::ostream& out) {
  corerunner::Options o;
  o.ExecutablePath = platform::MapWindowsPath(install::GuardianServiceExecutable());
  o.ConfigPath = kDefaultConfigPath;  // the process record and the start-failure record at their defaults
  corerunner::ExecCoreRunner runner(std::move(o));
  auto r = runner.StopOrphanedCore(ctx);
  if (r.Stopped) {
    out << "✓ Stopped a Core that was still running after Guardian exited\n";
    out.flush();
  }
  // Stopped and Err are separate answers: a Core may have been stopped, and announced, while an
  // error is still returned.
  return r.Err;
}

}  // namespace qv::cli
