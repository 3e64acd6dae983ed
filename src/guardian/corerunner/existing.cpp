/*
 * Handles a Core known from its record or passed in as a Process: Existing finds it, Watch reports
 * its end, Stop asks it to shut down, and ForceStop kills it if this runner holds its handle. A
 * PID can be reused, so a live PID is compared with the expected identity before it counts as the
 * Core, and a different process there means the Core is gone. Records are deleted under the mutex
 * after being read again, so one written in the meantime is not lost.
 */
#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "guardian/corerunner/corerunner_internal.h"
#include "guardian/corerunner/runner.h"

namespace qv::corerunner {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

// A record without a state counts as owned.
bool IsOwned(const ProcessRecord& r) {
  return r.State.empty() || r.State == "owned";
}
// The pointer borrows from s and is valid only as long as s is.
const char* ShownState(const std::string& s) {
  return s.empty() ? "owned" : s.c_str();
}

// The identity an owned record stands for: it ran as root.
Process RecordedIdentity(const ProcessRecord& r) {
  Process p;
  p.PID = r.PID;
  p.Executable = r.Executable;
  p.Generation = r.Generation;
  p.UID = 0;
  return p;
}

}  // namespace

// The caller holds mu_, which ties the comparison to the deletion. A missing file or a record of
// another PID or generation counts as success, since there is nothing of this Core left to clear.
Error ExecCoreRunner::removeRecordIfGenerationLocked(int pid, const std::string& generation) {
  auto r = loadProcessRecord(statePath_);
  if (!r.ok()) {
    if (base::Is(r.error(), base::ErrNotExist)) return {};
    return r.error();
  }
  if (IsOwned(*r) && r->PID == pid && r->Generation == generation) return removeRecordFile();
  return {};
}

Error ExecCoreRunner::removeRecordIfGeneration(int pid, const std::string& generation) {
  std::lock_guard lock(mu_);
  return removeRecordIfGenerationLocked(pid, generation);
}

// The caller read its record without the lock, so the file is compared with it again here. If
// "launching" was observed and the file now says "spawned", the newer record stays.
Error ExecCoreRunner::removeStaleRecord(const ProcessRecord& observed) {
  std::lock_guard lock(mu_);
  auto r = loadProcessRecord(statePath_);
  if (!r.ok()) {
    if (base::Is(r.error(), base::ErrNotExist)) return {};
    return r.error();
  }
  if (IsOwned(*r)) return removeRecordIfGenerationLocked(observed.PID, observed.Generation);
  if (std::string(ShownState(r->State)) == ShownState(observed.State) && r->PID == observed.PID)
    return removeRecordFile();
  return {};
}

// An empty Process means that there is no Core to take over. An error means that this could not be
// settled, so it must not be read as "none".
base::Result<Process> ExecCoreRunner::Existing(const base::Context& ctx) {
  if (Error e = ctx.Err()) return e;
  if (Error e = validate()) return e;
  auto rec = loadProcessRecord(statePath_);
  if (!rec.ok()) {
    if (base::Is(rec.error(), base::ErrNotExist)) return Process{};
    return rec.error();
  }
  const ProcessRecord& r = *rec;
  if (r.State == "launching") {
    // The marker is removed only after this call returns no error.
    if (Error e = resolveOrphanLaunchMarker(r, "existing")) return e;
    if (Error e = removeStaleRecord(r)) base::Logf("guardian_stale_launch_marker clear_failed=%v", e);
    return Process{};
  }
  auto seen = ops_->Inspect(r.PID);
  if (!seen.ok()) {
    if (base::Is(seen.error(), procid::ErrProcessNotRunning)) {
      // The process is known to be gone, so a record that cannot be cleared is only logged and the
      // answer stands.
      if (Error e = removeStaleRecord(r))
        base::Logf("guardian_stale_core_record pid=%d state=%s clear_failed=%v", r.PID, ShownState(r.State),
                   e);
      return Process{};
    }
    return Errorf("inspect recorded Core PID %d: %w", r.PID, seen.error());
  }
  // The PID is alive, but nothing recorded proves whose it is. The process is neither adopted nor
  // called gone, and the record stays.
  if (r.State == "spawned") {
    Process p;
    p.PID = r.PID;
    return OwnershipUncertain(
        p, base::New("spawned Core record has a live process whose identity was never verified"));
  }
  Process recorded = RecordedIdentity(r);
  auto same = procid::SameProcessIdentity(recorded, *seen);
  if (!same.ok()) return Errorf("compare recorded Core PID %d identity: %w", r.PID, same.error());
  // Returns the process as just inspected, not as rebuilt from the record.
  if (*same) return *seen;
  // The PID now belongs to another process. Only the record is cleared; that process is left
  // alone.
  if (Error e = removeRecordIfGeneration(r.PID, r.Generation))
    return OwnershipUncertain(recorded, Errorf("clear replaced Core record: %w", e));
  return Process{};
}

Process ExecCoreRunner::Watch(const Process& p) {
  // A process that already has an exit channel comes back unchanged, so watching it twice does not
  // start a second task.
  if (p.PID <= 0 || p.Exit) return p;
  // Shared by the task and the returned Process, so the channel lives until both have let go of
  // it.
  auto exit = std::make_shared<procid::ErrorChannel>();
  Process watched = p;
  watched.Exit = exit;
  spawnTask([this, p, exit](const base::Context& stop) { watchTask(stop, p, exit); });
  return watched;
}

void ExecCoreRunner::watchTask(const base::Context& stop, Process p,
                               std::shared_ptr<procid::ErrorChannel> exit) {
  Error result;
  for (;;) {
    if (!clock_->Sleep(stop, watchInterval())) return;  // the runner is going away
    auto seen = ops_->Inspect(p.PID);
    if (!seen.ok()) {
      if (base::Is(seen.error(), procid::ErrProcessNotRunning)) {
        result = seen.error();
        break;
      }
      continue;  // a transient failure never ends the watch
    }
    auto same = procid::SameProcessIdentity(p, *seen);
    // A failed comparison proves nothing, so it is treated like a failed inspection and tried
    // again after the next interval.
    if (!same.ok() || *same) continue;
    result = Errorf("%w: recorded Core identity disappeared", procid::ErrProcessNotRunning);
    break;
  }
  // Cleared before the exit is sent, so the receiver does not find the dead Core's record, unless
  // clearing it failed, which is only logged.
  if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
    base::Logf("guardian_stale_core_record_after_exit pid=%d generation=%s clear_failed=%v", p.PID,
               p.Generation, e);
  exit->Send(result);
}

// Succeeds once the Core is gone and its record cleared. It does not kill: a Core that outlasts
// the timeout gives a deadline error.
Error ExecCoreRunner::Stop(const base::Context& ctx, const Process& p) {
  if (p.PID <= 0) return {};
  if (Error e = ctx.Err()) return e;
  // Makes sure that the PID is still this Core before anything is asked of it.
  if (Error e = Verify(p)) return Errorf("verify recorded Core PID %d before shutdown: %w", p.PID, e);
  // gone → {} once the record is cleared; not yet → keep waiting.
  auto goneOrError = [&](const char* phase, bool* gone) -> Error {
    *gone = false;
    auto seen = ops_->Inspect(p.PID);
    if (!seen.ok()) {
      if (base::Is(seen.error(), procid::ErrProcessNotRunning)) {
        *gone = true;
        if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
          return OwnershipUncertain(p, Errorf("clear exited Core record: %w", e));
        return {};
      }
      return Errorf("inspect Core PID %d %s: %w", p.PID, phase, seen.error());
    }
    auto same = procid::SameProcessIdentity(p, *seen);
    if (!same.ok()) return Errorf("compare Core PID %d identity %s: %w", p.PID, phase, same.error());
    // Another process under this PID means that the Core has ended, which is what Stop waits for.
    if (!*same) {
      *gone = true;
      if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
        return OwnershipUncertain(p, Errorf("clear replaced Core record: %w", e));
    }
    return {};
  };
  bool gone = false;
  // The Core may have exited since Verify; then no shutdown request is sent.
  if (Error e = goneOrError("before shutdown request", &gone)) return e;
  if (gone) return {};
  if (Error e = opts_.ShutdownCore(ctx, controlSocket_, p.PID))
    return Errorf("request cooperative shutdown for Core PID %d: %w", p.PID, e);
  auto end = clock_->Now() + stopTimeout();
  for (;;) {
    if (Error e = goneOrError("after shutdown request", &gone)) return e;
    if (gone) return {};
    auto left = end - clock_->Now();
    if (left <= base::Duration::zero())
      return Errorf("wait for Core PID %d: %w", p.PID, base::ErrDeadlineExceeded);
    // The last sleep is cut to the time left: with a 200 ms interval and 50 ms to go it lasts 50
    // ms. The loop then looks once more before it reports the deadline.
    if (!clock_->Sleep(ctx, std::min<base::Duration>(stopInterval(), left)))
      return Errorf("wait for Core PID %d: %w", p.PID, ctx.Err());
  }
}

// Kills only through the handle kept from starting the Core. Without one it merely finds out
// whether the Core is gone, because a kill by bare PID could hit a process that has taken the
// number over.
Error ExecCoreRunner::ForceStop(const base::Context& ctx, const Process& p) {
  if (p.PID <= 0) return {};
  StartedCore core;
  if (startedCoreHandle(p, &core)) {
    // A failed signal is only logged, as the process may have exited already; the wait below
    // decides.
    if (Error e = core.Handle->Terminate())
      base::Logf("guardian_core_force_stop_signal_failed pid=%d err=%v", p.PID, e);
    auto end = clock_->Now() + cleanupTimeout();
    while (!core.Exited->Closed()) {
      if (ctx.Done()) return Errorf("waiting for the force-killed Core PID %d to exit: %w", p.PID, ctx.Err());
      if (clock_->Now() >= end)
        return Errorf("waiting for the force-killed Core PID %d to exit: %w", p.PID,
                      base::ErrDeadlineExceeded);
      // The result is not needed: a context that ended is noticed at the top of the next round.
      clock_->Sleep(ctx, 10ms);
    }
    return {};
  }
  auto seen = ops_->Inspect(p.PID);
  if (!seen.ok()) {
    if (base::Is(seen.error(), procid::ErrProcessNotRunning)) {
      if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
        return OwnershipUncertain(p, Errorf("clear exited Core record: %w", e));
      return {};
    }
    return Errorf(
        "force-killing Core PID %d: this process has no handle for it, and the system cannot say whether it "
        "is still "
        "there: %w",
        p.PID, seen.error());
  }
  auto same = procid::SameProcessIdentity(p, *seen);
  if (!same.ok())
    return Errorf(
        "force-killing Core PID %d: this process has no handle for it, and what is running under that PID "
        "cannot be "
        "compared: %w",
        p.PID, same.error());
  // The Core is still running and cannot be killed from here, so the caller gets an error and the
  // record stays.
  if (*same)
    return Errorf(
        "force-killing Core PID %d: this process has no handle for it, and the system says it is still there",
        p.PID);
  // The PID has passed to another process, so the Core is gone and only its record is left to
  // clear.
  if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
    return OwnershipUncertain(p, Errorf("clear replaced Core record: %w", e));
  return {};
}

}  // namespace qv::corerunner
