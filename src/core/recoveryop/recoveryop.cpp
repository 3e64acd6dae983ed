/*
 * Runs path recoveries one after another and publishes their state for readers. Recover takes the
 * mutex, publishes a starting snapshot, hands the work to the recoverer and publishes the outcome.
 * Progress and final snapshots both pass through normalise, which fills gaps from the starting
 * snapshot and strips what readers must not see. Readers call Current, which loads the last
 * published snapshot without the mutex.
 */
#include "core/recoveryop/recoveryop.h"
#include "core/recoveryop/recoveryop_internal.h"

#include "base/format.h"
#include "base/log.h"

namespace qv::recoveryop {

std::string pathRecoveryErrorCode(const base::Error& err) {
  // As looks through wrapped errors, so "validating: ..." around a capture_missing error still
  // gives capture_missing. A code that isn't a known recovery code, such as "made_up", is not
  // passed on.
  if (auto* pe = base::As<coreapi::PathRecoveryError>(err); pe && coreapi::IsRecoveryCode(pe->Code))
    return pe->Code;
  return "recovery_failed";
}

PathRecoveryOperation::PathRecoveryOperation(std::shared_ptr<PathRecoverer> recoverer,
                                             std::function<base::Time()> now)
    : recoverer_(std::move(recoverer)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// Each publish swaps in a new immutable snapshot, so a reader holding the previous one never sees
// it change.
void PathRecoveryOperation::publish(Snapshot s) {
  if (base::IsZero(s.UpdatedAt)) s.UpdatedAt = now_();
  current_.store(std::make_shared<const Snapshot>(std::move(s)));
}

// An empty State or Stage is left empty, since Recover chooses the default once it knows whether
// there was an error. Success in either field wins over the other and clears the code.
Snapshot PathRecoveryOperation::normalise(Snapshot s, const Snapshot& start) const {
  if (s.ID.empty()) s.ID = start.ID;
  if (s.Reason.empty()) s.Reason = start.Reason;
  if (s.Generation.empty()) s.Generation = start.Generation;
  if (s.Attempt == 0) s.Attempt = start.Attempt;
  if (base::IsZero(s.StartedAt)) s.StartedAt = start.StartedAt;
  if (s.State == "succeeded" || s.Stage == "succeeded") {
    s.State = s.Stage = "succeeded";
    s.ErrorCode.clear();
  }
  s.UpdatedAt = now_();
  if (!coreapi::IsRecoveryCode(s.ErrorCode)) s.ErrorCode.clear();
  s.Detail.clear();
  return s;
}

std::pair<Snapshot, base::Error> PathRecoveryOperation::Recover(const base::Context& ctx,
                                                                const std::string& reason,
                                                                const std::string& generation) {
  // Held across the whole recoverer call, so a recoverer must not call Recover on the same
  // operation from inside RecoverPath.
  std::lock_guard lk(mu_);
  Snapshot start;
  start.ID = "recovery-" + std::to_string(++seq_);
  start.State = "recovering";
  start.Stage = "observe";
  start.Reason = reason;
  start.Generation = generation;
  start.Attempt = 1;
  start.StartedAt = start.UpdatedAt = now_();
  publish(start);

  if (!recoverer_) {
    Snapshot s = start;
    s.State = "blocked";
    s.ErrorCode = "recovery_unavailable";
    s.UpdatedAt = now_();
    publish(s);
    return {s, base::MakeError<coreapi::PathRecoveryError>("recovery_unavailable", "")};
  }

  coreapi::PathRecoveryRequest req{reason, generation};
  // The callback borrows start from this stack frame, so a recoverer may use it only until
  // RecoverPath returns.
  auto [final, err] =
      recoverer_->RecoverPath(ctx, req, [this, &start](const Snapshot& p) { publish(normalise(p, start)); });
  Snapshot s = normalise(std::move(final), start);
  // Runs after normalise so that the error overrides the reported state and code. Stage is kept,
  // to show how far the recovery got.
  if (err) {
    s.State = "blocked";
    s.ErrorCode = pathRecoveryErrorCode(err);
    publish(s);
    base::Logf("network path recovery %s failed at %s (%s): %v", s.ID, s.Stage, s.ErrorCode, err);
    return {s, err};
  }
  // State is settled first because an empty Stage copies it: two empty fields both become
  // "succeeded".
  if (s.State.empty()) s.State = "succeeded";
  if (s.Stage.empty()) s.Stage = s.State;
  publish(s);
  return {s, {}};
}

Snapshot PathRecoveryOperation::Current() const {
  if (auto p = current_.load()) return *p;
  Snapshot idle;
  idle.State = "idle";
  return idle;
}

}  // namespace qv::recoveryop
