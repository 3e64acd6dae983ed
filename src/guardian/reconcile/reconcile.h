#pragma once
// The reconcile loop: a slow background task that compares the user's intent (desired state
// and maintenance hold) with an observation of the host, decides what would correct the
// difference, records each round for the status document, and executes at most one of the
// automatic actions per round under the Manager's mutation slot.
//
// Actions: "start_core", "manage_dns", "restore_dns", "clear_orphan_barrier" are automatic;
// "stop_core" is only reported. Nothing is done while a reason to hold applies, checked in
// this order: "recovery_blocked", "path_recovery_in_flight", "ownership_uncertain",
// "maintenance_hold", "intent_unreadable" (and "mutation_busy" when the slot cannot be had
// within 200 ms). Core starts are budgeted: 5, then one per 300 s until a round sees the
// Core's socket answer (or an up resets the count).
//
// Pacing: 30 s after a round that differs from the one before, doubled for each unchanged
// round up to 600 s; a wake (after every successful up and down) runs a round at once. All
// waits go through the given clock, so tests pass a virtual one.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/timefmt.h"
#include "diag/observe/observe.h"
#include "guardian/guardianapi/types.h"
#include "guardian/timing/clock.h"

namespace qv::manager {
class Manager;
}

namespace qv::reconcile {

using tristate::Tristate;
// "true", "false" or "unknown".
const char* TriText(Tristate t);

// One observation of the host.
using Observation = observe::ObservedState;

using ObserveFunc = std::function<Observation(const base::Context&)>;

struct Decision {
  std::vector<std::string> Actions;
  std::string Held;
};

struct HeldConditions {
  bool RecoveryBlocked = false;
  bool PathRecoveryBusy = false;
  bool OwnershipUncertain = false;
  bool HoldArmed = false;
  bool IntentUnreadable = false;
};

struct Round {
  reconcile::Decision Decision;
  std::vector<std::string> Unobservable;
  guardianapi::ReconcileCoreScan Scan;
  std::optional<guardianapi::ReconcileExecution> Executed;
  int64_t Unchanged = 0;
};

struct LoopOptions {
  ObserveFunc Observe;
  std::shared_ptr<timing::Clock> Clock;  // the system clock when empty
  std::function<void()> Throughput;      // one throughput sample per round; may be empty
  // Whether a network path recovery is fenced, queued or running; never when empty.
  std::function<bool()> PathRecoveryInFlight;
};

class Loop {
 public:
  Loop(manager::Manager& m, LoopOptions opts);

  // Runs rounds until ctx ends.
  void Run(const base::Context& ctx);
  // Runs the next round now (a token of capacity one: wakes while one waits are dropped).
  void Wake();

  // One decision and its action, as a round takes them (tests drive single steps).
  Decision ReconcileOnce(const base::Context& ctx, const Observation& o);
  std::optional<guardianapi::ReconcileExecution> ExecuteReconcileAction(const base::Context& ctx,
                                                                        const Decision& d);

 private:
  // One round after `prev`; Stop is true when ctx ended during the observation.
  struct RoundResult {
    reconcile::Round Round;
    bool Stop = false;
    bool Panicked = false;
  };
  RoundResult runRound(const base::Context& ctx, int panickedInARow, const Round& prev);
  // (continue, woken)
  std::pair<bool, bool> waitInterval(const base::Context& ctx, base::Duration interval);
  std::pair<guardianapi::ReconcileExecution, std::string> executeUnderMutationSlot(const base::Context& ctx,
                                                                                   const std::string& action);
  std::pair<guardianapi::ReconcileExecution, std::string> executeStartCore(const base::Context& ctx);
  bool takeWake();

  manager::Manager& m_;
  LoopOptions opts_;
  std::shared_ptr<timing::Clock> clock_;

  std::mutex wakeMu_;  // guards the wake fields
  bool wakePending_ = false;
  base::CancelFunc interruptWait_;
};

}  // namespace qv::reconcile
