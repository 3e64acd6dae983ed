/*
 * Decides whether a core process may still be running, and keeps a latch for as long as that is
 * unknown. The latch is the process in current_ with its cause and a counter that rises each time
 * it is set. It is lifted here by a recheck that scans for cores, by a background task that
 * receives proof from the process's own channels, or by a caller holding the matching counter
 * value.
 */
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

// A scan that throws is a failed scan.
base::Result<std::vector<procid::Process>> SafeScan(
    const std::function<base::Result<std::vector<procid::Process>>()>& f, std::string* panic) {
  // The panic text is written only on a throw, so callers look at it before the result to tell a
  // throw from an ordinary scan error.
  try {
    return f();
  } catch (const std::exception& e) {
    *panic = e.what();
  } catch (...) {
    *panic = "unknown exception";
  }
  return base::New("scan aborted");
}

}  // namespace

// One empty scan is proof enough. A first scan that fails or finds a core is not final: after 300
// ms a second one decides, so a core seen first and gone by then still gives {true, ""}. A throw
// ends the check at once.
Proof Manager::confirmCoreStopped() {
  if (!opts_.Scanner) return {false, "core_scan_unsupported"};
  std::string panic;
  auto scan = [&] { return SafeScan([&] { return opts_.Scanner->ScanRunning(); }, &panic); };
  auto first = scan();
  if (!panic.empty()) {
    base::Logf("guardian_core_scan_panicked recovered=%v", panic);
    return {false, "core_scan_failed"};
  }
  if (first.ok() && first->empty()) return {true, ""};
  clock_->Sleep(base::Context::Background(), 300ms);
  auto second = scan();
  if (!panic.empty()) {
    base::Logf("guardian_core_scan_panicked recovered=%v", panic);
    return {false, "core_scan_failed"};
  }
  if (!second.ok()) {
    base::Logf("guardian_core_scan_failed_on_down err=%v", second.error());
    return {false, "core_scan_failed"};
  }
  if (!second->empty()) {
    base::Logf("guardian_core_still_running_after_down pids=%s", procid::ScannedCorePIDs(*second));
    return {false, "core_still_running"};
  }
  return {true, ""};
}

// Stricter than confirmCoreStopped: both scans must come back empty, and a failure or a found core
// ends it without a retry. Empty at attempt 0 but one process at attempt 1 gives
// core_still_running.
Proof Manager::confirmNoCoreForRelease() {
  if (!opts_.Scanner) return {false, "core_scan_unsupported"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) clock_->Sleep(base::Context::Background(), 300ms);
    std::string panic;
    auto r = SafeScan([&] { return opts_.Scanner->ScanRunning(); }, &panic);
    if (!panic.empty()) {
      base::Logf("guardian_core_scan_panicked_on_release recovered=%v", panic);
      return {false, "core_scan_failed"};
    }
    if (!r.ok()) {
      base::Logf("guardian_core_scan_failed_on_release attempt=%d err=%v", attempt, r.error());
      return {false, "core_scan_failed"};
    }
    if (!r->empty()) {
      base::Logf("guardian_core_still_running_on_release attempt=%d pids=%s", attempt,
                 procid::ScannedCorePIDs(*r));
      return {false, "core_still_running"};
    }
  }
  return {true, ""};
}

Error Manager::recheckOwnershipUncertain(const std::string& step) {
  if (!current_.Uncertain) return {};
  Proof p = confirmNoCoreForRelease();
  if (!p.Proven) {
    base::Logf("guardian_ownership_uncertain_recheck hop=%s released=false reason=%s pid=%d", step, p.Code,
               current_.PID);
    needsAttention("on", "core_ownership_uncertain");
    // The joined error is only returned; uncertainCause_ keeps the original cause, so repeated
    // rechecks don't pile up messages.
    return corerunner::OwnershipUncertain(
        current_, base::Join(uncertainCause_, Errorf("re-verification did not prove absence (%s)", p.Code)));
  }
  // Logged before the reset because the PID is read from current_.
  base::Logf("guardian_ownership_uncertain_recheck hop=%s released=true cores_found=0 pid=%d", step,
             current_.PID);
  current_ = {};
  uncertainCause_ = {};
  return {};
}

// When the first field is false the count is unknown, so its 0 must not be read as no cores
// running.
CoreMeasurement Manager::MeasureRunningCores() {
  if (!opts_.Scanner) return {false, 0, "scan_unsupported"};
  std::string panic;
  auto r = SafeScan([&] { return opts_.Scanner->ScanRunningObserved(); }, &panic);
  if (!panic.empty()) {
    base::Logf("guardian_reconcile_core_scan_panicked recovered=%v", panic);
    return {false, 0, "scan_panicked"};
  }
  if (!r.ok()) return {false, 0, "scan_failed"};
  return {true, static_cast<int>(r->size()), ""};
}

procid::Process Manager::latchUncertain(const Error& err, procid::Process p) {
  p.Uncertain = true;
  current_ = p;
  // An error that already says ownership is uncertain is unwrapped to its cause, since
  // recheckOwnershipUncertain wraps it again.
  if (auto* u = corerunner::AsOwnershipUncertain(err))
    uncertainCause_ = u->Cause;
  else
    uncertainCause_ = err;
  ++uncertainSeq_;
  return p;
}

// Up to two tasks wait on a copy of the process, as current_ may change meanwhile. Whichever proof
// comes first clears the latch, and the other then finds no match.
void Manager::retainUncertain(const Error& err, procid::Process p) {
  procid::Process latched = latchUncertain(err, std::move(p));
  if (latched.Resolution) {
    spawnTask([this, latched](const base::Context& stop) {
      base::Error v;
      if (latched.Resolution->Receive(stop, &v) && !v) clearUncertaintyAfterProof(latched);
    });
  }
  if (latched.Exit) {
    spawnTask([this, latched](const base::Context& stop) {
      base::Error v;
      // Unlike Resolution, which must deliver an empty error, Exit counts with any error except
      // one saying ownership is uncertain.
      if (latched.Exit->Receive(stop, &v) && !corerunner::AsOwnershipUncertain(v))
        clearUncertaintyAfterProof(latched);
    });
  }
}

void Manager::clearUncertaintyAfterProof(const procid::Process& p) {
  // Waits for the slot without a time limit (only the Manager's end stops it).
  auto slot = HoldMutation(tasksCtx_);
  if (!slot.ok()) return;
  // Compared after the slot is held, since the latch may have changed during the wait. The null
  // checks stop two processes that both lack a channel from matching.
  bool same = current_.Uncertain && ((current_.Resolution && current_.Resolution == p.Resolution) ||
                                     (current_.Exit && current_.Exit == p.Exit));
  if (!same) return;
  current_ = {};
  uncertainCause_ = {};
  guardianapi::Status s = Status();
  // A status that has moved on to another error is left as it is.
  if (s.LastError == "core_ownership_uncertain") {
    s.CorePID = 0;
    s.CoreVersion.clear();
    s.LastError.clear();
    setStatus(std::move(s));
  }
}

// If a caller noted 4 and a new latch made the counter 5, the newer latch stays. The published
// status is not touched here.
void Manager::clearOwnershipLatch(uint64_t seq, const procid::Process& noted) {
  if (noted.Uncertain && current_.Uncertain && uncertainSeq_ == seq) {
    current_ = {};
    uncertainCause_ = {};
    base::Logf("guardian_ownership_uncertain_latch_cleared by=down pid=%d", noted.PID);
  }
}

}  // namespace qv::manager
