#pragma once
// Confirmed changes of a running Core: a change takes effect at once but stays provisional
// for a window (240 s in the Core). A commit keeps it; a rollback, or the end of the window,
// runs the change's restore and brings back the state from before it.
//
// Guard is the small state machine: idle, armed, committed, reverted, one deadline and the
// one stored restore. The mutation engine wraps each change into apply, undo and a
// last-known-good snapshot, arms the guard, applies, and checks the deadline on a ticker.
//
// Locks: the guard's own lock covers its fields only; a restore never runs under it, so a
// slow restore never holds up State (the status report reads it). The engine is the control
// server's engine: arm, commit and rollback reach it under the control lock. A revert at
// the end of the window takes the same control lock around the whole restore, so that an
// arm or a repair that arrives meanwhile waits until the restore has finished: a change
// armed right after a revert sees the restored transport as its "previous", and no repair
// re-captures the routes half-way through a restore.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/control/control.h"

namespace qv::deadman {

// The Core's window.
inline constexpr auto kWindow = std::chrono::seconds(240);
// How often the engine's worker looks at the deadline.
inline constexpr auto kTickEvery = std::chrono::seconds(2);

enum class GuardState : int { idle = 0, armed = 1, committed = 2, reverted = 3 };

// "idle", "armed", "committed", "reverted"; any other value reads "idle".
std::string StateText(GuardState s);

// A monotonic clock: wall-clock changes neither shorten nor lengthen the window.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

using Func = std::function<base::Error()>;

// The dead-man guard. Its sentinels are control::ErrAlreadyArmed and control::ErrNotArmed.
class Guard {
 public:
  // now absent: the steady clock.
  Guard(base::Duration window, Clock now);

  // Armed: ErrAlreadyArmed, nothing changes. Otherwise armed with restore, deadline now + window.
  base::Error Arm(Func restore);
  // Armed: committed, restore dropped. Otherwise ErrNotArmed.
  base::Error Commit();
  // Armed: reverted, then the restore runs (outside the lock) and its error is returned.
  // Otherwise ErrNotArmed.
  base::Error Rollback();
  // Armed and the deadline reached: reverted, the restore runs, (true, its error).
  // Otherwise (false, none).
  std::pair<bool, base::Error> Tick();
  GuardState State() const;
  // Whether a Tick now would revert: armed and the deadline reached.
  bool Due() const;
  // Armed, or a restore still running.
  bool Unsettled() const;

 private:
  mutable std::mutex mu_;  // guards state_, deadline_, restore_
  const base::Duration window_;
  const Clock now_;
  GuardState state_ = GuardState::idle;
  std::chrono::steady_clock::time_point deadline_{};
  Func restore_;
  std::atomic<int> restoring_{0};  // restores running now
};

// The last-known-good state a change can go back to.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  virtual std::string ID() const = 0;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual base::Result<std::shared_ptr<Snapshot>> Capture() = 0;
  virtual base::Error Restore(const Snapshot& s) = 0;
};

// What this platform uses: Capture gives the snapshot "nop", Restore does nothing; neither fails.
std::shared_ptr<Snapshotter> NopSnapshotter();

// Told when the deadline reverted a change (fired) or a revert failed (error).
using RevertFunc = std::function<void(bool fired, const base::Error& err)>;

// The run's reporter: "dead-man rollback failed (the system may be half-changed): %v" with an
// error, "dead-man rollback: restored to last-known-good" when it fired without one.
void LogRevert(bool fired, const base::Error& err);

struct EngineOptions {
  base::Duration Window = kWindow;
  Clock Now{};                             // absent: the steady clock
  std::shared_ptr<Snapshotter> Snapper{};  // absent: NopSnapshotter
  RevertFunc OnRevert{};                   // absent: LogRevert
  // The control server's lock, taken around a deadline revert; absent: none.
  std::shared_ptr<std::mutex> ControlLock{};
};

class MutationEngine final : public control::Engine {
 public:
  explicit MutationEngine(EngineOptions o);

  // In this order: no apply "apply must not be nil"; armed ErrAlreadyArmed; the snapshot
  // ("could not take the last-known-good snapshot, so the change was aborted: %w", nothing
  // armed); arm with a restore that runs undo ("undo: %w") and then the snapshot restore
  // ("restoring the snapshot: %w"), both failures joined; apply. A failed apply is rolled
  // back at once: "apply failed and was rolled back: %w", or "apply failed and so did the
  // rollback (the system may be half-changed): %w" with both errors, apply's first.
  base::Error Arm(std::function<base::Error()> apply, std::function<base::Error()> undo) override;
  base::Error Commit() override { return guard_.Commit(); }
  base::Error Rollback() override { return guard_.Rollback(); }
  std::string State() const override { return StateText(guard_.State()); }
  // True while a change is armed or its restore still runs: the repairs stand down then.
  bool ChangeUnsettled() const { return guard_.Unsettled(); }

  // One look at the deadline: a revert (under the control lock) is reported to OnRevert.
  void TickOnce();
  // tickOnce every `every` until ctx ends.
  void Run(const base::Context& ctx, base::Duration every = kTickEvery);

 private:
  Guard guard_;
  std::shared_ptr<Snapshotter> snapper_;
  RevertFunc onRevert_;
  std::shared_ptr<std::mutex> controlLock_;
};

}  // namespace qv::deadman
