/*
 * Stops a Core left running without its Guardian, working from the durable record rather than a
 * child handle. StopOrphanedCore takes the identity from Existing, asks for a shutdown over the
 * control socket, then goes through two steps of waiting, the second with a kill. The record is
 * cleared once orphanGone reports the process gone or its id taken by another process.
 */
#include <signal.h>

#include "base/format.h"
#include "guardian/corerunner/runner.h"
#include "platform/proc/process.h"
#include "platform/syserr/syserr.h"

namespace qv::corerunner {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

base::Result<bool> ExecCoreRunner::orphanGone(const Process& p) {
  auto seen = ops_->Inspect(p.PID);
  if (!seen.ok()) {
    if (base::Is(seen.error(), procid::ErrProcessNotRunning)) return true;
    return Errorf("inspect orphaned Core PID %d: %w", p.PID, seen.error());
  }
  auto same = procid::SameProcessIdentity(p, *seen);
  if (!same.ok()) return Errorf("compare orphaned Core PID %d identity: %w", p.PID, same.error());
  // The id now names another process, which must not be signalled.
  return !*same;
}

base::Result<bool> ExecCoreRunner::waitOrphanGone(const base::Context& ctx, base::Duration wait,
                                                  const Process& p) {
  auto end = clock_->Now() + wait;
  for (;;) {
    auto gone = orphanGone(p);
    if (!gone.ok() || *gone) return gone;
    auto left = end - clock_->Now();
    // The probe comes before this check, so even a zero wait looks once. At the deadline an ended
    // context gives an error instead of false, which keeps the caller from going on to the kill.
    if (left <= base::Duration::zero()) {
      if (Error e = ctx.Err()) return e;
      return false;
    }
    // The last sleep is cut to the time left: with 50 ms steps and 20 ms remaining it sleeps 20 ms
    // and probes once more.
    if (!clock_->Sleep(ctx, std::min<base::Duration>(stopInterval(), left))) return ctx.Err();
  }
}

Error ExecCoreRunner::signalProcess(int pid, int signal) {
  // The signal number reaches only the hook; the default path terminates the process whatever the
  // number.
  if (opts_.SignalProcess) return opts_.SignalProcess(pid, signal);
  auto h = platform::OpenProcess(pid);
  if (!h.ok()) return h.error();
  return platform::TerminateProcess(*h);
}

Error ExecCoreRunner::clearStoppedOrphanRecord(const Process& p) {
  if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
    return Errorf("clear stopped Core record: %w", e);
  return {};
}

ExecCoreRunner::OrphanStop ExecCoreRunner::StopOrphanedCore(const base::Context& ctx) {
  auto core = Existing(ctx);
  if (!core.ok()) return {false, core.error()};
  // No recorded Core is not an error: Stopped stays false and Err is empty.
  if (core->PID <= 0) return {false, {}};
  const Process p = *core;
  (void)opts_.ShutdownCore(ctx, controlSocket_, p.PID);
  struct Step {
    int signal;  // 0: none
    base::Duration wait;
  };
  const Step steps[] = {{0, stopTimeout()}, {SIGKILL, 5s}};
  for (const auto& step : steps) {
    if (step.signal) {
      auto gone = orphanGone(p);
      if (!gone.ok()) return {false, gone.error()};
      if (*gone) return {true, clearStoppedOrphanRecord(p)};
      if (Error e = signalProcess(p.PID, step.signal)) {
        // Windows answers a terminate of a process that has already ended with access denied.
        bool finished = platform::WinCodeOf(e) == platform::kErrorAccessDenied ||
                        platform::WinCodeOf(e) == platform::kErrorInvalidParameter;
        if (!finished) return {false, Errorf("signal orphaned Core PID %d with %v: %w", p.PID, "killed", e)};
      }
    }
    // An error taken above as "already ended" is no proof, so the process must still be seen gone
    // here.
    auto gone = waitOrphanGone(ctx, step.wait, p);
    if (!gone.ok()) return {false, gone.error()};
    if (*gone) return {true, clearStoppedOrphanRecord(p)};
  }
  return {false, Errorf("orphaned Core PID %d is still running after SIGKILL", p.PID)};
}

}  // namespace qv::corerunner
