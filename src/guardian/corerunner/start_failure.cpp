/*
 * Turns the record at startFailurePath_ into the failure code of one particular Core start.
 * StartFailureCode has awaitStartFailureRecord poll for the record, then checks its PID, its time
 * and its code before giving the code back; an empty string means no usable reason was found.
 * StartFailureReadContext makes a context that lasts no longer than the 8 s grace of the polling.
 * Once a record has been read, its removal is attempted whether it was accepted or ignored, so
 * that a later start does not read it again.
 */
#include <set>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "guardian/corerunner/runner.h"

namespace qv::corerunner {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

std::string Ms(base::Duration d) {
  return base::FormatDuration(base::RoundDuration(d, 1ms));
}

}  // namespace

bool ExecCoreRunner::awaitStartFailureRecord(const base::Context& ctx, const Process& p,
                                             corestartfailure::Record* out) {
  auto start = clock_->Now();
  auto graceEnd = start + 8s;
  for (;;) {
    // The handle is checked before the file is read: a Core that writes its record and goes away
    // between the two steps is still found by this read. In the other order that record would be
    // reported absent.
    bool handleHeld = startedCoreHandle(p, nullptr);
    if (afterLivenessProbe_) afterLivenessProbe_();
    auto rec = corestartfailure::Read(startFailurePath_);
    if (rec.ok()) {
      *out = *rec;
      return true;
    }
    // Only a missing file is worth waiting for; another read error ends the wait at once.
    if (!base::Is(rec.error(), base::ErrNotExist)) {
      base::Logf("guardian_core_start_failure_record_unreadable path=%s err=%v", startFailurePath_,
                 rec.error());
      return false;
    }
    if (!handleHeld) {
      base::Logf("guardian_core_start_failure_record_absent reason=handle_gone waited=%s",
                 Ms(clock_->Now() - start));
      return false;
    }
    if (clock_->Now() >= graceEnd) {
      base::Logf("guardian_core_start_failure_record_absent reason=grace_expired waited=%s grace=%s",
                 Ms(clock_->Now() - start), "8s");
      return false;
    }
    if (!clock_->Sleep(ctx, 200ms)) {
      base::Logf("guardian_core_start_failure_record_absent reason=deadline waited=%s err=%v",
                 Ms(clock_->Now() - start), ctx.Err());
      return false;
    }
  }
}

std::string ExecCoreRunner::StartFailureCode(const base::Context& ctx, const Process& p, base::Time started) {
  corestartfailure::Record rec;
  if (!awaitStartFailureRecord(ctx, p, &rec)) return {};
  struct RemoveOnReturn {
    const std::string& path;
    ~RemoveOnReturn() {
      if (Error e = corestartfailure::Remove(path))
        base::Logf("guardian_core_start_failure_record_remove_failed path=%s err=%v", path, e);
    }
  } remove{startFailurePath_};
  if (rec.PID != p.PID) {
    base::Logf("guardian_core_start_failure_record_ignored reason=pid_mismatch record_pid=%d spawn_pid=%d",
               rec.PID, p.PID);
    return {};
  }
  // A PID can be reused, so the time must also lie between the start and now.
  if (rec.At < started || rec.At > clock_->WallNow()) {
    base::Logf("guardian_core_start_failure_record_ignored reason=outside_health_window at=%s since=%s",
               base::FormatRFC3339Nano(rec.At), base::FormatRFC3339Nano(started));
    return {};
  }
  if (rec.Code.empty() || !corestartfailure::IsKnownCode(rec.Code)) {
    base::Logf("guardian_core_start_failure_record_ignored reason=unknown_code");
    return {};
  }
  return rec.Code;
}

std::pair<base::Context, base::CancelFunc> StartFailureReadContext(const base::Context& c,
                                                                   const base::Context& r) {
  base::Duration budget = 8s;
  if (auto deadline = r.Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
    if (left < budget) budget = left;
  }
  if (budget > base::Duration::zero()) return base::WithTimeout(c, budget);
  // With the deadline already passed, say left = -1 s, the caller gets a context that has already
  // ended.
  auto [ended, cancel] = base::WithCancel(c);
  cancel({});
  return {ended, cancel};
}

}  // namespace qv::corerunner
