/*
 * Carries a provisional change from arming to a single outcome. MutationEngine::Arm folds the undo
 * and the snapshot restore into one closure, stores it in the Guard and only then runs the apply.
 * Commit, Rollback and Tick leave the armed state under the guard's mutex, so for one arming only
 * one of them wins and the closure runs at most once. Rollback and Tick move the closure out under
 * the mutex and call it after letting go. TickOnce is the deadline's path: look, take the control
 * lock, look again, revert, report.
 */
#include "core/deadman/deadman.h"

#include "base/format.h"
#include "base/log.h"

namespace qv::deadman {

std::string StateText(GuardState s) {
  switch (s) {
    case GuardState::armed:
      return "armed";
    case GuardState::committed:
      return "committed";
    case GuardState::reverted:
      return "reverted";
    default:
      return "idle";
  }
}

Guard::Guard(base::Duration window, Clock now)
    : window_(window), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

base::Error Guard::Arm(Func restore) {
  std::lock_guard lk(mu_);
  if (state_ == GuardState::armed) return control::ErrAlreadyArmed;
  state_ = GuardState::armed;
  restore_ = std::move(restore);
  // The window starts here, before the engine runs the apply, so a slow apply uses up part of its
  // own window.
  deadline_ = now_() + window_;
  return {};
}

base::Error Guard::Commit() {
  std::lock_guard lk(mu_);
  if (state_ != GuardState::armed) return control::ErrNotArmed;
  state_ = GuardState::committed;
  restore_ = nullptr;
  return {};
}

base::Error Guard::Rollback() {
  Func restore;
  {
    std::lock_guard lk(mu_);
    if (state_ != GuardState::armed) return control::ErrNotArmed;
    restore = std::move(restore_);
    // A moved-from std::function has no specified content, so it is emptied explicitly.
    restore_ = nullptr;
    state_ = GuardState::reverted;
    // Raised in the same critical section that leaves the armed state. Unsettled therefore sees
    // either the armed state or a running restore, with no gap between them.
    restoring_++;
  }
  base::Error err = restore ? restore() : base::Error{};
  // Lowered without the mutex, which is why the counter is atomic.
  restoring_--;
  return err;
}

std::pair<bool, base::Error> Guard::Tick() {
  Func restore;
  {
    std::lock_guard lk(mu_);
    // The state is tested again because a commit or rollback may have come in since Due was asked.
    if (state_ != GuardState::armed || now_() < deadline_) return {false, {}};
    restore = std::move(restore_);
    restore_ = nullptr;
    state_ = GuardState::reverted;
    restoring_++;
  }
  base::Error err = restore ? restore() : base::Error{};
  restoring_--;
  return {true, err};
}

GuardState Guard::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool Guard::Unsettled() const {
  std::lock_guard lk(mu_);
  // The state already reads reverted while the restore runs, so the state alone would report a
  // settled change too early.
  return state_ == GuardState::armed || restoring_.load() > 0;
}

bool Guard::Due() const {
  std::lock_guard lk(mu_);
  return state_ == GuardState::armed && now_() >= deadline_;
}

namespace {

class nopSnapshot final : public Snapshot {
 public:
  std::string ID() const override { return "nop"; }
};

class nopSnapshotter final : public Snapshotter {
 public:
  base::Result<std::shared_ptr<Snapshot>> Capture() override {
    return std::shared_ptr<Snapshot>(std::make_shared<nopSnapshot>());
  }
  base::Error Restore(const Snapshot&) override { return {}; }
};

}  // namespace

std::shared_ptr<Snapshotter> NopSnapshotter() {
  return std::make_shared<nopSnapshotter>();
}

void LogRevert(bool fired, const base::Error& err) {
  // The error is tested first: a deadline revert whose restore failed arrives with fired true as
  // well, and must not be logged as a success.
  if (err) {
    base::Logf("dead-man rollback failed (the system may be half-changed): %v", err);
  } else if (fired) {
    base::LogLine("dead-man rollback: restored to last-known-good");
  }
}

MutationEngine::MutationEngine(EngineOptions o)
    : guard_(o.Window, std::move(o.Now)),
      snapper_(o.Snapper ? std::move(o.Snapper) : NopSnapshotter()),
      onRevert_(o.OnRevert ? std::move(o.OnRevert) : RevertFunc(LogRevert)),
      controlLock_(std::move(o.ControlLock)) {}

base::Error MutationEngine::Arm(std::function<base::Error()> apply, std::function<base::Error()> undo) {
  if (!apply) return base::New("apply must not be nil");
  // Refusing here spares a refused change the snapshot; the guard checks once more when it is
  // armed below.
  if (guard_.State() == GuardState::armed) return control::ErrAlreadyArmed;
  auto snap = snapper_->Capture();
  if (!snap.ok())
    return base::Errorf("could not take the last-known-good snapshot, so the change was aborted: %w",
                        snap.error());
  std::shared_ptr<Snapshot> taken = *snap;
  auto snapper = snapper_;
  // The closure holds its own references to the snapshot and the snapshotter, so both last until a
  // commit drops it or a revert has run it.
  Func restore = [undo = std::move(undo), taken, snapper]() -> base::Error {
    base::Error undoErr, snapErr;
    if (undo)
      if (auto e = undo()) undoErr = base::Errorf("undo: %w", e);
    // Runs even when the undo failed, so that one failure does not cost the other half of the
    // restore.
    if (auto e = snapper->Restore(*taken)) snapErr = base::Errorf("restoring the snapshot: %w", e);
    return base::Join(undoErr, snapErr);
  };
  if (auto err = guard_.Arm(std::move(restore))) return err;
  base::Error applied = apply();
  if (!applied) return {};
  if (auto rb = guard_.Rollback())
    return base::Errorf("apply failed and so did the rollback (the system may be half-changed): %w",
                        base::Join(applied, rb));
  return base::Errorf("apply failed and was rolled back: %w", applied);
}

void MutationEngine::TickOnce() {
  // The cheap look first, so that the control lock is only taken for a revert.
  if (!guard_.Due()) return;
  std::unique_lock<std::mutex> lk;
  if (controlLock_) lk = std::unique_lock<std::mutex>(*controlLock_);
  auto [fired, err] = guard_.Tick();
  // Released before the report, so that the callback does not run under the control lock.
  if (lk.owns_lock()) lk.unlock();
  if (!fired && !err) return;
  onRevert_(fired, err);
}

// The wait comes first, so the first look is one interval in. With the default 2 s, an expired
// change can stay about 2 s past its deadline, plus any wait for the control lock.
void MutationEngine::Run(const base::Context& ctx, base::Duration every) {
  while (ctx.WaitFor(every)) TickOnce();
}

}  // namespace qv::deadman
