// The Core restart after a settings change: behind the barrier when protection is whole,
// else left for the next start.
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

void Manager::SetPathRecoveryFence(std::function<void(bool)> begin, std::function<void()> end,
                                   std::function<void()> retireCompleted) {
  beginFence_ = std::move(begin);
  endFence_ = std::move(end);
  retireCompleted_ = std::move(retireCompleted);
}

base::Result<std::vector<FleetPushOutcome>> Manager::IssueFleet(const base::Context& ctx) {
  if (!fleet_) return ErrNoFleet;
  return fleet_->TryIssue(ctx);
}

void Manager::FleetIssueSoon() {
  if (fleet_) fleet_->IssueSoon();
}

base::Result<std::string> Manager::RestartCoreForSettings(const base::Context& ctx) {
  // The fence closes after the slot is given back (declared first, so destroyed last).
  FenceScope fence(*this, false);
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) {
    base::Logf("guardian_settings_restart_deferred reason=busy err=%v", slot.error());
    return std::string("deferred");
  }
  if (current_.PID <= 0) return std::string("next_start");
  std::string protection = Status().ProtectionState;
  if (recoveryBlocked_ || updateAttentionBlocked_ || protection != "protected") {
    base::Logf("guardian_settings_restart_deferred reason=not_protected protection=%s", protection);
    return std::string("deferred");
  }
  Restart r = restartCoreBehindBarrierLocked(ctx, "settings_restart", runtime_);
  if (r.Err) return r.Err;
  return std::string(r.Restarted ? "now" : "deferred");
}

}  // namespace qv::manager
