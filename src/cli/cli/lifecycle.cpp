/*
 * Turns protection on through the Guardian service and waits until it is confirmed. upAction
 * builds the real dependencies and hands them to GuardianUpAction, which runs GuardianUpLifecycle:
 * first EnsureGuardianOwnership installs and starts the service, then the client sends the up over
 * a Unix socket, then WaitGuardianProtected polls the status. The socket has to accept connections
 * before the up is sent. If a legacy Core is loaded, the sequence stops after enabling the service
 * and leaves that Core running. System access in the lifecycle steps goes mostly through the
 * functions in LifecycleDeps, so they can be replaced.
 */
#include "cli/cli/lifecycle.h"
#include "cli/cli/commands_internal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "cli/cli/common.h"
#include "cli/cli/corestartadvice.h"
#include "cli/cli/logs_cmd.h"
#include "cli/cli/status_render.h"
#include "cli/cli/status_report.h"
#include "cli/cli/version.h"
#include "guardian/guardianapi/client.h"
#include "guardian/state/store.h"
#include "host/winfw/winfw.h"
#include "install/elevate/elevate.h"
#include "install/install/install.h"
#include "install/install/logs.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

// Kept in Windows form because it is shown to the user; it goes through MapWindowsPath before the
// file is read.
constexpr const char* kGuardianLogPath = "C:\\ProgramData\\qv\\qv-guard.err.log";
// The longest one startup recovery attempt of the Guardian may take.
constexpr base::Duration kRecoveryWait = 60s;

// Whether a Guardian's status shows that a startup recovery has ended in a failure: each one
// that fails publishes what failed, and a fresh Guardian has published nothing yet.
bool recoveryFailurePublished(const guardianapi::Status& s) {
  return s.Phase == "needs_attention" || !s.LastError.empty();
}

// One dial of a Unix-domain stream socket, bounded by `limit`.
bool dialOnce(const std::string& path, base::Duration limit) {
  // Non-blocking, so that connect returns at once and the select below can enforce the limit. The
  // UniqueFd closes the socket on every return path.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating zero that the zeroed
  // struct supplies: with a 108-byte sun_path the longest accepted path has 107 bytes.
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  // Other errors, such as ENOENT for a missing socket file or ECONNREFUSED when nobody listens,
  // end this try without waiting.
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  fd_set w;
  FD_ZERO(&w);
  FD_SET(fd.get(), &w);
  // timeval wants whole seconds and the remaining microseconds apart: 200ms becomes {0, 200000}
  // and 1500ms becomes {1, 500000}.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::select(fd.get() + 1, nullptr, &w, nullptr, &tv) <= 0) return false;
  // Being writable only means that the connect attempt has ended; SO_ERROR tells whether it
  // succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// Runs `op` on the calling thread and cannot interrupt it: the limit only takes effect if `op`
// watches the context it is given. Its error is returned unchanged.
base::Error RunWithTimeout(const base::Context& ctx, base::Duration limit,
                           const std::function<base::Error(const base::Context&)>& op) {
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  base::Error e = op(c);
  cancel({});
  return e;
}

// Dials at least once, even with a zero limit, because the deadline is checked after a failed try.
// The wait can therefore overrun the limit by about one step and one dial. With 10s and 200ms, a
// socket file that does not exist yet is tried about 50 times.
bool WaitGuardianSocket(const base::Context& ctx, const std::string& path, base::Duration limit,
                        base::Duration step) {
  // A zero step would turn the loop into a busy one and leave the dial no time to finish.
  if (step <= base::Duration::zero()) step = 200ms;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (dialOnce(path, step)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!ctx.WaitFor(step)) return false;
  }
}

GuardianLifecycleClient LifecycleClientFor(const std::string& socketPath) {
  // Shared by the functions below, so the client lives as long as any copy of one of them.
  auto c = std::make_shared<guardianapi::Client>(guardianapi::Client::WithTimeout(socketPath, 90s));
  GuardianLifecycleClient l;
  l.Up = [c](const base::Context& ctx) { return c->Up(ctx); };
  l.Down = [c](const base::Context& ctx) { return c->Down(ctx); };
  l.DownForUpgrade = [c](const base::Context& ctx) { return c->DownForUpgrade(ctx); };
  l.Status = [c](const base::Context& ctx) { return c->GetStatus(ctx); };
  l.Migrate = [c](const base::Context& ctx, const guardianapi::MigrationRequest& r) {
    return c->Migrate(ctx, r);
  };
  return l;
}

// Only wires the functions up; the work happens when a step calls them. `out` is captured by
// reference and must outlive the returned value.
LifecycleDeps DefaultServiceLifecycleDeps(std::ostream& out) {
  LifecycleDeps d;
  d.Privileged = [] { return elevate::Privileged(); };
  d.GuardianInstalled = [] { return install::GuardianInstalled(); };
  d.WriteGuardianService = [](const std::string& configPath) {
    return install::WriteGuardianServiceForUp(configPath);
  };
  d.EnableGuardian = [](bool* started) { return install::EnableGuardian(started); };
  d.WaitSocket = [](const base::Context& ctx) {
    return WaitGuardianSocket(ctx, platform::MapWindowsPath(kGuardianSocketPath), 10s, 200ms);
  };
  d.LegacyCoreLoaded = [](const base::Context& ctx) -> base::Result<bool> {
    // The install call takes no context, so a cancelled one is checked beforehand.
    if (ctx.Done()) return ctx.Err();
    return install::LegacyCoreLoaded();
  };
  d.BootoutLegacyCore = [](const base::Context&) { return install::BootoutLegacyCoreUnit(); };
  d.Client = LifecycleClientFor(platform::MapWindowsPath(kGuardianSocketPath));
  d.PollInterval = 100ms;
  d.ShutdownCore = [](const base::Context& ctx) { return ShutdownRunningCoreWithin(ctx, 15s); };
  d.BootoutGuardian = [](const base::Context&) { return install::BootoutGuardian(); };
  d.StopOrphanedCore = [&out](const base::Context& ctx) { return StopOrphanedCore(ctx, out); };
  d.RecordDesiredOff = [] {
    // The store is opened on each call, not when the dependencies are built.
    state::Store store(state::DefaultPaths());
    return store.SaveDesired("off");
  };
  d.ClearMaintenanceHold = []() -> base::Error {
    state::Store store(state::DefaultPaths());
    auto r = store.ClearMaintenanceHold();
    return r.ok() ? base::Error{} : r.error();
  };
  d.RemoveBarrier = [] { return winfw::RemoveBarrier(); };
  d.RemoveCrashFloor = [] {
    // This step returns nothing, so a failure can only be logged and does not stop the caller.
    if (auto e = winfw::DisableCrashFloor()) base::Logf("windows: could not remove the crash floor: %v", e);
  };
  return d;
}

// ---- up ----

base::Result<bool> EnsureGuardianOwnership(const base::Context& ctx, const std::string& configPath,
                                           const LifecycleDeps& d, bool* started) {
  // Set before any early return, so the caller never reads a stale value. The result is true when
  // a legacy Core was found and left in charge, false when the Guardian's socket is ready.
  if (started) *started = false;
  // Checked before anything is changed: calling an empty std::function would throw halfway through
  // the setup. Only the functions this path uses are required.
  if (!d.Client || !d.GuardianInstalled || !d.WriteGuardianService || !d.EnableGuardian || !d.WaitSocket ||
      !d.LegacyCoreLoaded)
    return base::New("Guardian lifecycle dependencies unavailable");
  // An installed service is not rewritten here, so configPath matters only on a first install.
  if (!d.GuardianInstalled())
    if (auto e = d.WriteGuardianService(configPath)) return base::Errorf("install Guardian: %w", e);
  auto legacy = d.LegacyCoreLoaded(ctx);
  if (!legacy.ok()) return base::Errorf("inspect legacy Core: %w", legacy.error());
  // The service is enabled for its next start, but there is no wait for the socket, because the
  // legacy Core still carries the protection and must not be interrupted.
  if (*legacy) {
    if (auto e = d.EnableGuardian(nullptr)) return base::Errorf("enable the Guardian service: %w", e);
    return true;
  }
  // `started` learns whether this call started the service, which later decides if a refused up
  // may be retried.
  if (auto e = d.EnableGuardian(started)) return base::Errorf("bootstrap Guardian: %w", e);
  if (!d.WaitSocket(ctx)) {
    // The last 10 log lines go into the error, so the reason for the failed start is visible
    // without opening the log.
    std::string tail = install::GuardianLogTailAt(platform::MapWindowsPath(kGuardianLogPath), 10);
    return base::Errorf(
        "the Guardian service did not start (socket %s never became ready). Recent guardian log:\n%s\nTo dig "
        "in: %s; "
        "full log at %s",
        std::string(kGuardianSocketPath), tail,
        std::string(
            "Get-Service qv; Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log (in an administrator "
            "PowerShell)"),
        std::string(kGuardianLogPath));
  }
  return false;
}

// Begins with the status that the up returned, so a Guardian that is already protected costs no
// further request. There is no time limit here: the wait ends on protection, on a state that needs
// attention, on protection being turned off, on a cancelled context or on the first failed status
// request.
base::Result<guardianapi::Status> WaitGuardianProtected(const base::Context& ctx,
                                                        const GuardianLifecycleClient& client,
                                                        base::Duration interval, guardianapi::Status st,
                                                        std::ostream& out) {
  if (interval < 1ns) interval = 100ms;
  // The starting state counts as already shown, so a line is printed only when the state or phase
  // changes, not on every poll.
  std::string shown = st.ProtectionState + "/" + st.Phase;
  for (;;) {
    if (st.ProtectionState == "protected") return st;
    if (st.Phase == "needs_attention")
      return base::Errorf("Guardian protection needs attention: %s", st.LastError);
    // The up was accepted; once protection is wanted off again nothing will turn it on for
    // this wait, so waiting longer would never end.
    if (st.Desired == "off" || (st.ProtectionState == "off" && st.Phase == "idle"))
      return base::Errorf(
          "protection was turned off while qv up was waiting for it (desired %s, protection %s); run qv up "
          "again "
          "to turn it on",
          st.Desired, st.ProtectionState);
    std::string now = st.ProtectionState + "/" + st.Phase;
    if (now != shown) {
      StepLine(out, "Guardian", base::Sprintf("protection %s (phase %s)", st.ProtectionState, st.Phase));
      out.flush();
      shown = now;
    }
    if (!ctx.WaitFor(interval)) return ctx.Err();
    auto next = client.Status(ctx);
    if (!next.ok()) return next.error();
    st = *next;
  }
}

base::Result<UpOutcome> GuardianUpLifecycle(const base::Context& ctx, const std::string& configPath,
                                            const LifecycleDeps& d, std::ostream& out) {
  bool started = false;
  auto legacy = EnsureGuardianOwnership(ctx, configPath, d, &started);
  if (!legacy.ok()) return legacy.error();
  // No request was sent to the Guardian, so the status is empty and callers must look at
  // LegacyKept first.
  if (*legacy) return UpOutcome{guardianapi::Status{}, true};
  // EnsureGuardianOwnership has already refused a missing Client, so it can be dereferenced from
  // here on.
  auto st = d.Client->Up(ctx);
  // A Guardian serves its socket a moment before its first startup recovery takes hold of
  // its state, and refuses the up in that moment as it does after a failed recovery. For a
  // service this up has just started, that refusal is only a matter of waiting (bounded, as
  // one recovery attempt is) while the Guardian has published no failure; its status may
  // lag by a few seconds, which costs at most a few more rounds. A Guardian that was running
  // already, or whose recovery has failed, may stay locked until a person looks, and its
  // refusal says what to do: it is returned at once.
  auto end = std::chrono::steady_clock::now() + kRecoveryWait;
  bool told = false;
  // `started` does not change inside the loop: it means "retry allowed", and a Guardian that was
  // already running skips the loop entirely.
  while (started) {
    // `h` is null both after success and for errors that are not HTTP answers, so either one
    // leaves the loop with `st` as it is.
    auto* h = st.ok() ? nullptr : base::As<guardianapi::HTTPError>(st.error());
    if (!h || h->Code != "recovery_incomplete" || std::chrono::steady_clock::now() >= end) break;
    auto now = d.Client->Status(ctx);
    if (!now.ok() || recoveryFailurePublished(*now)) break;
    if (!told) {
      StepLine(out, "Guardian", "waiting for its startup recovery to finish");
      out.flush();
      told = true;
    }
    // Five poll intervals, which with the default 100ms is the same 500ms as the fallback. Within
    // the 60s bound that makes about 120 rounds at most.
    if (!ctx.WaitFor(d.PollInterval > base::Duration::zero() ? d.PollInterval * 5 : 500ms)) return ctx.Err();
    st = d.Client->Up(ctx);
  }
  if (!st.ok()) return st.error();
  auto done = WaitGuardianProtected(ctx, *d.Client, d.PollInterval, *st, out);
  if (!done.ok()) return done.error();
  return UpOutcome{*done, false};
}

std::string UpVersionMismatchMessage(const std::string& g, const std::string& installed) {
  // An unknown version on either side gives no warning. The comparison is on the exact text, so
  // "1.2" and "1.2.0" would count as different.
  if (g.empty() || installed.empty() || g == installed) return "";
  return base::Sprintf(
      "! Guardian is still running the old version %s (%s is installed); the switch has not finished. "
      "Protection is "
      "working meanwhile. To finish it: %s (qv blocks all traffic for a few seconds while it switches, so "
      "the network "
      "drops but nothing leaves unprotected).",
      g, installed, std::string("qv app-install --app-source /Applications/Zu.zav"));
}

base::Error GuardianUpAction(Invocation& inv, const LifecycleDeps& deps) {
  const std::string configPath = kDefaultConfigPath;
  struct stat st {};
  // Checked before the service is touched, so an unconfigured machine is left unchanged. Only the
  // existence of the file is tested, not its content.
  if (::stat(LocalPath(configPath).c_str(), &st) != 0)
    return base::New("not configured yet. First run: qv setup <client-link>");
  StepLine(inv.Out(), "Guardian", "taking over and starting qv protection");
  inv.Out().flush();
  auto outcome = GuardianUpLifecycle(inv.Ctx(), configPath, deps, inv.Out());
  if (!outcome.ok()) return AnnotateCoreStartFailure(outcome.error(), LocalPath(configPath));
  // Has to return before the version check and the summary, since both read a status that is empty
  // in this case.
  if (outcome->LegacyKept) {
    StepDone(inv.Out(), "Guardian", "qv is already on");
    inv.Out() << "Protection is on, provided by the service as it was before this version (it runs the core "
                 "directly).\nThe service is now set to run the qv Guardian; it takes over the next time the "
                 "service "
                 "starts\n(a reboot, or qv down then qv up). Nothing was interrupted.\n";
    return {};
  }
  StepDone(inv.Out(), "Guardian", "qv is now Protected");
  std::string drift =
      UpVersionMismatchMessage(outcome->Status.GuardianVersion, outcome->Status.RuntimeVersion);
  // Goes to the error stream and does not fail the command, because protection is already on.
  if (!drift.empty()) inv.Err() << drift << "\n";
  auto report = ReadStatusReport();
  // The report only feeds the summary. Failing to read it must not turn a successful up into an
  // error, so a short line is printed instead.
  if (!report.ok()) {
    inv.Out() << "✅ qv started.\n";
    return {};
  }
  inv.Out() << RenderUpSummary(outcome->Status, true, *report);
  return {};
}

base::Error upAction(Invocation& inv) {
  base::Error e = GuardianUpAction(inv, DefaultServiceLifecycleDeps(inv.Out()));
  // Runs after success and failure alike and is given the error, which is then returned unchanged.
  AutoArchiveAfterClientCommand("up", e, true);
  return e;
}

}  // namespace qv::cli
