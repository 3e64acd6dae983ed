#include "base/format.h"
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using base::Error;
using base::Errorf;

// Startup recovery holds path recovery back from BeginStartupRecovery until the first
// attempt ends (or the start is abandoned): a request that comes in while the socket
// already serves waits as pending and runs against the recovered state.
void Manager::BeginStartupRecovery() {
  recoveryBlocked_ = true;
  if (beginFence_) beginFence_(false);
}

base::Error Manager::RunStartupRecovery(const base::Context& ctx) {
  Error e = recoverLocked(ctx);
  if (endFence_) endFence_();
  return e;
}

void Manager::AbortStartupRecovery() {
  if (endFence_) endFence_();
}

base::Error Manager::Recover(const base::Context& ctx) {
  FenceScope fence(*this, false);
  return recoverLocked(ctx);
}

void Manager::migrateLegacyIntentOnce() {
  std::call_once(legacyIntentOnce_, [this] {
    if (!opts_.MigrateLegacyUpgradeIntent) return;
    auto [m, err] = opts_.MigrateLegacyUpgradeIntent(clock_->WallNow());
    if (err) {
      base::Logf(
          "guardian_legacy_upgrade_intent_migrate_failed found=%v restored_desired_on=%v hold_armed=%v "
          "err=%v",
          m.Found, m.RestoredDesiredOn, m.HoldArmed, err);
      return;
    }
    if (!m.Found) return;
    if (m.Stale) {
      base::Logf("guardian_legacy_upgrade_intent_stale max_age=%s action=discarded", "24h0m0s");
    } else if (m.HoldArmed) {
      base::Logf(
          "guardian_legacy_upgrade_intent_migrated restored_desired_on=%v hold_armed=true hold_reason=%s",
          m.RestoredDesiredOn, "legacy_upgrade");
    } else {
      base::Logf("guardian_legacy_upgrade_intent_migrated restored_desired_on=%v hold_armed=false",
                 m.RestoredDesiredOn);
    }
  });
}

// A Guardian that died holding its barrier leaves the floor in place, and a new Manager
// knows nothing of it: it would hand nothing over and report "protected" while the floor
// still blocks the machine. A floor found under the barrier's keys is taken as this
// Manager's own proven barrier, so that the start road hands it to a healthy Core (or keeps
// it after a failed start); with protection off nothing should block, so it goes at once.
void Manager::accountForLeftoverBarrier(const base::Context& ctx, const std::string& desired) {
  if (!opts_.BarrierFloorPresent || barrier_.Proof != barrier::BarrierProof::None) return;
  auto present = opts_.BarrierFloorPresent();
  if (!present.ok()) {
    base::Logf("guardian_barrier_leftover_unknown err=%v", present.error());
    return;
  }
  if (!*present) return;
  if (++barrierGeneration_ == 0) barrierGeneration_ = 1;
  barrier::BarrierContext bc = barrierContext_;
  bc.ServerBypass.clear();
  bc.BlockIPv6 = true;
  bc.BlockOnly = true;
  barrier_ = BarrierOwnership{barrier::BarrierProof::Proven, barrierGeneration_, bc};
  if (desired != "off") {
    base::Logf("guardian_barrier_leftover_found desired=%s action=held", desired);
    return;
  }
  Error e = removeBarrier(ctx);
  base::Logf("guardian_barrier_leftover_found desired=off action=removed%s",
             e ? base::Sprintf(" err=%v", e) : std::string());
}

base::Error Manager::recoverLocked(const base::Context& ctx) {
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) return slot.error();
  migrateLegacyIntentOnce();
  if (Error e = recoverUpdateLocked(ctx)) {
    bool attention = base::Is(e, ErrUpdateNeedsAttention);
    updateAttentionBlocked_ = attention;
    recoveryBlocked_ = !attention;
    return e;
  }
  updateAttentionBlocked_ = false;
  auto snap = LoadIntentSnapshot(clock_->WallNow());
  if (!snap.ok()) {
    bool holdUnreadable = base::Is(snap.error(), state::ErrMaintenanceHoldUnreadable);
    needsAttention("on", holdUnreadable ? "intent_unreadable" : "desired_state_read_failed");
    recoveryBlocked_ = !holdUnreadable;
    return snap.error();
  }
  accountForLeftoverBarrier(ctx, snap->Desired);
  if (snap->HoldArmed) {
    base::Logf("guardian_startup_recovery_held reason=%s expires_at=%s", snap->Hold.Reason,
               base::FormatRFC3339Nano(snap->Hold.ExpiresAt));
    Proof p = confirmCoreStopped();
    recoveryBlocked_ = false;
    if (p.Proven) {
      guardianapi::Status s;
      s.Desired = snap->Desired;
      s.Phase = "idle";
      s.ProtectionState = "off";
      setStatus(std::move(s));
    } else {
      needsAttention(snap->Desired, p.Code);
    }
    return {};
  }
  if (snap->Desired == "off") {
    if (opts_.ReleaseRouterGuard) {
      if (Error e = opts_.ReleaseRouterGuard())
        base::Logf("guardian_router_guard_release reason=%s outcome=%q", "startup_desired_off",
                   "failed: " + e.Message());
    }
    if (Error e = RestoreDNS(ctx)) {
      needsAttention("off", "dns_restore_failed");
      recoveryBlocked_ = true;
      return Errorf("restore stale managed DNS during startup recovery: %w", e);
    }
    Proof p = confirmCoreStopped();
    if (p.Proven) {
      guardianapi::Status s;
      s.Desired = "off";
      s.Phase = "idle";
      s.ProtectionState = "off";
      setStatus(std::move(s));
    } else {
      needsAttention("off", p.Code);
    }
    recoveryBlocked_ = false;
    return {};
  }
  Error e = upLocked(ctx, static_cast<int>(UpOrigin::StartupRecovery));
  recoveryBlocked_ = e && !base::Is(e, corerunner::ErrCoreOwnershipUncertain);
  return e;
}

}  // namespace qv::manager
