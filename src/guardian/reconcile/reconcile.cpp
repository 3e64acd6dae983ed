/*
 * Periodically compares what is observed on the machine with the desired state and carries out at
 * most one corrective action per round. Run waits, then runRound observes, asks ReconcileOnce for
 * a Decision, passes it to ExecuteReconcileAction and records the result with the manager. The
 * mutation slot is taken twice, once to read state for the decision and again to act, so the
 * conditions are checked anew before a change. Unchanged rounds and failed rounds stretch the
 * wait, and a wake cuts it short.
 */
#include "guardian/reconcile/reconcile.h"
#include "guardian/reconcile/reconcile_internal.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace qv::reconcile {

using base::Error;
using namespace std::chrono_literals;
namespace api = guardianapi;

namespace {

constexpr auto kSlotWait = 200ms;
constexpr auto kObserveBudget = 5s;
constexpr auto kActionBudget = 20s;
// Caps a single sleep, so that during a long interval the wall clock and the manager's own wake
// flag are looked at again about every 30 seconds.
constexpr auto kLongestSleep = 30s;
constexpr int kStartBudget = 5;
constexpr auto kStartRefill = 300s;

// "stop_core" is deliberately absent from the list: decide can propose it and it is recorded and
// logged, but the loop does not carry it out.
bool Automatic(const std::string& a) {
  return a == "restore_dns" || a == "manage_dns" || a == "clear_orphan_barrier" || a == "start_core";
}

api::ReconcileExecution Exec(const std::string& action, const std::string& outcome,
                             const std::string& err = "") {
  return api::ReconcileExecution{action, outcome, err};
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

const char* TriText(Tristate t) {
  if (t == Tristate::True()) return "true";
  if (t == Tristate::False()) return "false";
  return "unknown";
}

// A held condition suppresses every action, and the first match in this order is the one reported.
// Unknown observations cause no action, since the tests ask for an explicit True or False. With
// "off" and socket, barrier and DNS all True, the result is stop_core, clear_orphan_barrier,
// restore_dns, in that order.
Decision decide(const std::string& desired, const Observation& o, const HeldConditions& h) {
  Decision d;
  if (h.RecoveryBlocked)
    d.Held = "recovery_blocked";
  else if (h.PathRecoveryBusy)
    d.Held = "path_recovery_in_flight";
  else if (h.OwnershipUncertain)
    d.Held = "ownership_uncertain";
  else if (h.HoldArmed)
    d.Held = "maintenance_hold";
  else if (h.IntentUnreadable)
    d.Held = "intent_unreadable";
  if (!d.Held.empty()) return d;
  if (desired == "on") {
    if (o.CoreSocket == Tristate::False())
      d.Actions.push_back("start_core");
    else if (o.CoreSocket == Tristate::True() && o.DNSManaged == Tristate::False())
      d.Actions.push_back("manage_dns");
  } else if (desired == "off") {
    if (o.CoreSocket == Tristate::True()) d.Actions.push_back("stop_core");
    if (o.BarrierPresent == Tristate::True()) d.Actions.push_back("clear_orphan_barrier");
    if (o.DNSManaged == Tristate::True()) d.Actions.push_back("restore_dns");
  }
  return d;
}

// Unchanged is left out of the comparison, because it is derived from it. Executed must match in
// presence before its fields are read.
bool sameReconcileRound(const Round& a, const Round& b) {
  if (a.Decision.Held != b.Decision.Held || a.Decision.Actions != b.Decision.Actions) return false;
  if (a.Scan.Measured != b.Scan.Measured || a.Scan.Cores != b.Scan.Cores || a.Scan.Reason != b.Scan.Reason)
    return false;
  if (a.Unobservable != b.Unobservable) return false;
  if (a.Executed.has_value() != b.Executed.has_value()) return false;
  if (a.Executed && (a.Executed->Action != b.Executed->Action || a.Executed->Outcome != b.Executed->Outcome ||
                     a.Executed->Error != b.Executed->Error))
    return false;
  return true;
}

// Doubles from 30 seconds with each unchanged round: 0 gives 30, 1 gives 60, 4 gives 480, and 5
// would give 960 but is cut to 600. Returning at the cap also keeps a large count from overflowing
// the duration.
base::Duration nextReconcileInterval(int64_t unchanged) {
  base::Duration d = 30s;
  for (int64_t i = 0; i < unchanged; ++i) {
    d *= 2;
    if (d >= 600s) return 600s;
  }
  return d;
}

std::string formatReconcileActions(const std::vector<std::string>& actions) {
  return actions.empty() ? "none" : Join(actions, ",");
}

// Keeps a measured zero apart from a count that could not be taken: "0" against
// "unmeasured:unknown".
std::string formatCoreScan(const api::ReconcileCoreScan& scan) {
  if (scan.Measured) return std::to_string(scan.Cores);
  return "unmeasured:" + (scan.Reason.empty() ? std::string("unknown") : scan.Reason);
}

std::string formatObserved(const Observation& o) {
  std::string s = base::Sprintf("capture=%s barrier=%s dns=%s core_socket=%s tunnel=%s", TriText(o.CaptureOK),
                                TriText(o.BarrierPresent), TriText(o.DNSManaged), TriText(o.CoreSocket),
                                TriText(o.TunnelHealthy));
  auto un = o.UnobservableItems();
  if (!un.empty()) s += " unobservable=" + Join(un, ",");
  return s;
}

Loop::Loop(manager::Manager& m, LoopOptions opts) : m_(m), opts_(std::move(opts)) {
  // Reads opts_ and not the parameter, which has been moved from by now.
  clock_ = opts_.Clock ? opts_.Clock : timing::SystemClock();
}

void Loop::Wake() {
  std::lock_guard lock(wakeMu_);
  // The flag makes a wake survive when no sleep is under way; the interrupt alone would be lost.
  wakePending_ = true;
  if (interruptWait_) interruptWait_({});
}

// Taking a wake consumes it. If the local flag is set, the manager is not asked, so its own wake
// is left for a later call.
bool Loop::takeWake() {
  std::lock_guard lock(wakeMu_);
  bool w = wakePending_ || m_.TakeReconcileWake();
  wakePending_ = false;
  return w;
}

// Returns whether to continue and whether a wake ended the wait. Deadlines are kept on both clocks
// and the first one reached ends it, so a jump of the wall clock, or a steady clock that stood
// still during suspend, does not prolong the wait.
std::pair<bool, bool> Loop::waitInterval(const base::Context& ctx, base::Duration interval) {
  base::Time wallDeadline = clock_->WallNow() + std::chrono::duration_cast<base::Time::duration>(interval);
  timing::SteadyTime deadline = clock_->Now() + interval;
  base::Duration step = std::min<base::Duration>(interval, kLongestSleep);
  for (;;) {
    if (takeWake()) return {true, true};
    if (ctx.Done()) return {false, false};
    // A child context lets Wake end this sleep without cancelling the loop's own context.
    auto [wctx, wcancel] = base::WithCancel(ctx);
    {
      std::lock_guard lock(wakeMu_);
      interruptWait_ = wcancel;
    }
    clock_->Sleep(wctx, step);
    {
      std::lock_guard lock(wakeMu_);
      // Cleared under the lock, so that a later Wake does not call the cancel function of a
      // finished sleep.
      interruptWait_ = nullptr;
    }
    wcancel({});
    if (ctx.Done()) return {false, false};
    if (takeWake()) return {true, true};
    auto now = clock_->Now();
    if (now >= deadline || !(clock_->WallNow() < wallDeadline)) return {true, false};
    // The next step covers what remains: for a 70-second interval the sleeps are about 30, 30 and
    // 10 seconds.
    step =
        std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(deadline - now), kLongestSleep);
  }
}

void Loop::Run(const base::Context& ctx) {
  Round prev;
  int panicked = 0;
  for (;;) {
    // Failed rounds double the interval on top of the unchanged count: with no unchanged rounds
    // and two failures in a row, 30 becomes 120 seconds.
    base::Duration interval = nextReconcileInterval(prev.Unchanged);
    for (int i = 0; i < panicked && interval < 600s; ++i)
      interval = std::min<base::Duration>(interval * 2, 600s);
    auto [cont, woken] = waitInterval(ctx, interval);
    if (!cont) return;
    // Resetting the count brings the next waits back to short intervals after a wake.
    if (woken) prev.Unchanged = 0;
    RoundResult r = runRound(ctx, panicked, prev);
    if (r.Panicked) {
      ++panicked;
      // prev is kept, so the next good round is compared with the last one that completed.
      continue;
    }
    if (r.Stop) return;
    prev = std::move(r.Round);
    panicked = 0;
  }
}

Loop::RoundResult Loop::runRound(const base::Context& ctx, int panickedInARow, const Round& prev) {
  RoundResult out;
  try {
    auto [octx, ocancel] = base::WithTimeout(ctx, kObserveBudget);
    Observation o = opts_.Observe ? opts_.Observe(octx) : Observation{};
    ocancel({});
    // If the loop's context ended during the observation, the result may be cut short, so nothing
    // is decided from it. Running out of the 5-second budget alone does not stop the loop.
    if (ctx.Done()) {
      out.Stop = true;
      return out;
    }
    Round& r = out.Round;
    r.Unobservable = o.UnobservableItems();
    manager::CoreMeasurement cm = m_.MeasureRunningCores();
    r.Scan = api::ReconcileCoreScan{cm.Measured, cm.Cores, cm.Reason};
    if (opts_.Throughput) opts_.Throughput();
    r.Decision = ReconcileOnce(ctx, o);
    r.Executed = ExecuteReconcileAction(ctx, r.Decision);
    // Has to come after execution, because the executed outcome is part of what is compared.
    r.Unchanged = sameReconcileRound(prev, r) ? prev.Unchanged + 1 : 0;
    m_.RecordReconcileRound(r.Decision.Actions, r.Decision.Held, r.Unobservable, r.Scan.Measured,
                            static_cast<int>(r.Scan.Cores), r.Scan.Reason, r.Executed, r.Unchanged);
    if (!sameReconcileRound(prev, r))
      base::Logf("guardian_reconcile_would actions=%s held=%s core_scan=%s observed=%s",
                 formatReconcileActions(r.Decision.Actions),
                 r.Decision.Held.empty() ? "none" : r.Decision.Held, formatCoreScan(r.Scan),
                 formatObserved(o));
  } catch (const std::exception& e) {
    base::Logf("guardian_reconcile_round_panicked consecutive=%d recovered=%v\n%s", panickedInARow + 1,
               e.what(), "(no stack: the exception was caught at the round's root)");
    // Discards the half-filled round, so that no partial result reaches Run.
    out = RoundResult{};
    out.Panicked = true;
  }
  return out;
}

Decision Loop::ReconcileOnce(const base::Context& ctx, const Observation& o) {
  // A Core that answers on its socket counts as a successful start and gives back the full start
  // budget.
  if (o.CoreSocket == Tristate::True()) m_.ResetStartCoreAttempts();
  // A failed path recovery is retired only on an observation that says DNS is managed,
  // which this platform never observes, so nothing is retired here.
  HeldConditions h;
  h.PathRecoveryBusy = opts_.PathRecoveryInFlight && opts_.PathRecoveryInFlight();
  std::string desired;
  auto snap = m_.LoadIntentSnapshot(clock_->WallNow());
  if (!snap.ok()) {
    h.IntentUnreadable = true;
  } else {
    desired = snap->Desired;
    h.HoldArmed = snap->HoldArmed;
  }
  // These conditions are known without the slot, so the round does not compete for it. The fields
  // not yet read stay false, which means a machine that is both blocked and on hold is reported
  // here as "maintenance_hold".
  if (h.PathRecoveryBusy || h.HoldArmed || h.IntentUnreadable) return decide(desired, o, h);
  auto [sctx, scancel] = base::WithTimeout(ctx, kSlotWait);
  auto slot = m_.HoldMutation(sctx);
  scancel({});
  if (!slot.ok()) return Decision{{}, "mutation_busy"};
  h.RecoveryBlocked = m_.RecoveryBlocked() || m_.UpdateAttentionBlocked();
  h.OwnershipUncertain = m_.CurrentCore().Uncertain;
  // Released before deciding, because executeUnderMutationSlot has to take the slot again.
  slot->reset();
  return decide(desired, o, h);
}

// Picks the first automatic action and leaves the rest to later rounds. From stop_core,
// clear_orphan_barrier, restore_dns it runs clear_orphan_barrier. Returns nullopt when the
// decision is held or has nothing automatic.
std::optional<api::ReconcileExecution> Loop::ExecuteReconcileAction(const base::Context& ctx,
                                                                    const Decision& d) {
  if (!d.Held.empty()) return std::nullopt;
  auto it = std::find_if(d.Actions.begin(), d.Actions.end(), Automatic);
  if (it == d.Actions.end()) return std::nullopt;
  auto [exec, detail] = executeUnderMutationSlot(ctx, *it);
  base::Logf("guardian_reconcile_executed action=%s outcome=%s code=%s detail=%s", exec.Action, exec.Outcome,
             exec.Error.empty() ? "none" : exec.Error, detail.empty() ? "none" : detail);
  return exec;
}

std::pair<api::ReconcileExecution, std::string> Loop::executeUnderMutationSlot(const base::Context& ctx,
                                                                               const std::string& action) {
  auto [sctx, scancel] = base::WithTimeout(ctx, kSlotWait);
  // The slot stays in this scope until the function returns, so the checks and the action,
  // including executeStartCore, run under the same hold.
  auto slot = m_.HoldMutation(sctx);
  scancel({});
  if (!slot.ok()) return {Exec(action, "skipped", "mutation_busy"), ""};
  auto snap = m_.LoadIntentSnapshot(clock_->WallNow());
  const char* held = nullptr;
  if (m_.RecoveryBlocked() || m_.UpdateAttentionBlocked())
    held = "recovery_blocked";
  else if (m_.CurrentCore().Uncertain)
    held = "ownership_uncertain";
  else if (!snap.ok())
    held = "intent_unreadable";
  else if (snap->HoldArmed)
    held = "maintenance_hold";
  // This return also guards the next use of snap, because a failed snapshot sets held to a reason.
  if (held) return {Exec(action, "skipped", held), ""};
  bool wantsOn = action == "start_core" || action == "manage_dns";
  // The intent may have changed since the decision: if start_core was chosen under "on" and the
  // intent is now "off", the two sides differ and the action is skipped.
  if ((snap->Desired == "on") != wantsOn) return {Exec(action, "skipped", "preconditions_changed"), ""};
  if (action == "start_core") return executeStartCore(ctx);
  auto [actx, acancel] = base::WithTimeout(ctx, kActionBudget);
  Error e;
  if (action == "manage_dns")
    e = m_.ReconcileManageDNS(actx);
  else if (action == "restore_dns")
    e = m_.RestoreDNS(actx);
  else
    e = m_.ClearOrphanBarrier(actx);
  acancel({});
  // The code stays fixed and the message travels separately as log detail, so varying error text
  // does not make two otherwise equal rounds look different.
  if (e) return {Exec(action, "failed", "execute_failed"), e.Message()};
  return {Exec(action, "ok"), ""};
}

std::pair<api::ReconcileExecution, std::string> Loop::executeStartCore(const base::Context& ctx) {
  const std::string action = "start_core";
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  // After five counted attempts, another is allowed once the last one is 300 seconds old: at 299
  // seconds it is skipped, at 300 it goes ahead.
  if (m_.StartCoreAttempts() >= kStartBudget &&
      now - m_.LastStartCoreAttempt() <
          std::chrono::duration_cast<std::chrono::nanoseconds>(kStartRefill).count())
    return {Exec(action, "skipped", "start_core_exhausted"), ""};
  manager::CoreScanner* scanner = m_.Scanner();
  if (!scanner) return {Exec(action, "skipped", "core_scan_failed"), ""};
  // Scans again right before starting, since a Core may run without answering on its socket. A
  // failed scan also prevents the start, because it cannot show that no Core is there.
  auto found = scanner->ScanRunningObserved();
  if (!found.ok()) return {Exec(action, "skipped", "core_scan_failed"), found.error().Message()};
  if (!found->empty())
    return {Exec(action, "skipped", "core_process_present"),
            base::Sprintf("cores=%d first_pid=%d", static_cast<int>(found->size()), (*found)[0].PID)};
  // Counted before the start, so that a failed or throwing start uses up budget too. The skips
  // above cost nothing.
  m_.NoteStartCoreAttempt(now);
  auto [sctx, scancel] = base::WithTimeout(ctx, m_.RestartTimeout());
  manager::Manager::StartResult r = m_.StartCoreLockedWithBarrierRelease(sctx, true);
  scancel({});
  if (r.Err) return {Exec(action, "failed", "execute_failed"), r.Err.Message()};
  return {Exec(action, "ok"), ""};
}

}  // namespace qv::reconcile
