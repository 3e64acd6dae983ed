#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using barrier::BarrierProof;
using base::Error;
using base::Errorf;

Error Manager::clearMaintenanceHold(const std::string& by) {
  auto r = opts_.Store->ClearMaintenanceHold();
  if (!r.ok()) {
    base::Logf("guardian_maintenance_hold_clear_failed by=%s err=%v", by, r.error());
    return r.error();
  }
  if (*r) base::Logf("guardian_maintenance_hold_cleared by=%s", by);
  return {};
}

Error Manager::Up(const base::Context& ctx) {
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) return slot.error();
  if (recoveryBlocked_) return ErrStartupRecoveryIncomplete;
  if (updateAttentionBlocked_) return ErrUpdateNeedsAttention;
  if (Error e = clearMaintenanceHold("up")) {
    needsAttention("on", "maintenance_hold_clear_failed");
    return Errorf("clear maintenance hold: %w", e);
  }
  startCoreAttempts_.store(0);
  Error e = upLocked(ctx, static_cast<int>(UpOrigin::UserRequest));
  if (!e) retireCompletedPathRecovery();
  return e;
}

Error Manager::upLocked(const base::Context& ctx, int origin) {
  if (origin == static_cast<int>(UpOrigin::UserRequest)) {
    if (Error e = recheckOwnershipUncertain("up")) return e;
  } else if (origin == static_cast<int>(UpOrigin::StartupRecovery)) {
    if (current_.Uncertain) {
      needsAttention("on", "core_ownership_uncertain");
      return corerunner::OwnershipUncertain(current_, uncertainCause_);
    }
  } else {
    base::Logf("guardian_up_origin_unspecified origin=%d", origin);
    return Errorf("refusing to open protection: up origin unspecified (%d)", origin);
  }
  if (current_.PID > 0 && Status().ProtectionState == "protected") return {};
  auto desired = opts_.Store->LoadDesired();
  if (!desired.ok()) {
    needsAttention("on", "desired_state_read_failed");
    return desired.error();
  }
  if (*desired != "on") {
    if (Error e = opts_.Store->SaveDesired("on")) {
      needsAttention(*desired, "desired_state_write_failed");
      return e;
    }
  }
  guardianapi::Status starting;
  starting.Desired = "on";
  starting.Phase = "activating";
  starting.ProtectionState = "starting";
  setStatus(std::move(starting));

  auto existing = opts_.Runner->Existing(ctx);
  if (!existing.ok()) {
    if (auto* u = corerunner::AsOwnershipUncertain(existing.error())) {
      retainUncertain(existing.error(), u->Process);
      needsAttention("on", "core_ownership_uncertain");
      return existing.error();
    }
    needsAttention("on", "core_state_read_failed");
    return Errorf("inspect existing Core: %w", existing.error());
  }
  if (existing->PID > 0) {
    procid::Process p = *existing;
    if (Error e = opts_.Runner->Verify(p)) {
      needsAttention("on", "core_identity_unverified");
      return Errorf("verify existing Core: %w", e);
    }
    StartResult h = waitAdoptable(ctx, p);
    if (h.Err) {
      needsAttention("on", "core_adoption_health_failed");
      return Errorf("adopt existing Core: %w", h.Err);
    }
    if (Error e = acceptHealthy(ctx, true, p, h.State))
      return Errorf("release held barrier after adopting Core: %w", e);
    if (opts_.AdoptAcrossVersions && h.State.Version != coreVersion_)
      return restartCoreBehindBarrierLocked(ctx, "core_refresh", h.State).Err;
    if (adoptedCoreRunsStaleLinks(h.State))
      return restartCoreBehindBarrierLocked(ctx, "core_config_refresh", h.State).Err;
    return {};
  }
  if (opts_.RouterModeHook) opts_.RouterModeHook(ctx, "converge");
  return StartCoreLockedWithBarrierRelease(ctx, true).Err;
}

Error Manager::reportStopped(const std::string& step) {
  Proof p = confirmCoreStopped();
  if (p.Proven) {
    if (opts_.ClearCoreResidue) opts_.ClearCoreResidue();
    guardianapi::Status s;
    s.Desired = "off";
    s.Phase = "idle";
    s.ProtectionState = "off";
    setStatus(std::move(s));
    return {};
  }
  base::Logf("guardian_down_unconfirmed hop=%s reason=%s", step, p.Code);
  needsAttention("off", p.Code);
  return {};
}

namespace {
// The DNS restore's share of a down's deadline, so that a restart still has its budget.
std::pair<base::Context, base::CancelFunc> downRestoreContext(const base::Context& c,
                                                              base::Duration restart) {
  base::Duration budget = restart;
  if (auto deadline = c.Deadline()) {
    auto remaining = std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
    auto reserve = std::min<base::Duration>(remaining / 2, restart);
    if (remaining - reserve < budget) budget = remaining - reserve;
  }
  return base::WithTimeout(c, budget);
}
}  // namespace

Error Manager::Down(const base::Context& ctx, bool maintenanceStop) {
  FenceScope fence(*this, true);
  auto retireAfter = [this](Error e) {
    if (!e) retireCompletedPathRecovery();
    return e;
  };
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) return slot.error();
  procid::Process noted = current_;
  uint64_t notedSeq = uncertainSeq_;
  struct OnExit {
    Manager* m;
    bool maintenance;
    procid::Process noted;
    uint64_t seq;
    ~OnExit() {
      if (!maintenance) (void)m->clearMaintenanceHold("down");
      m->clearOwnershipLatch(seq, noted);
    }
  } onExit{this, maintenanceStop, noted, notedSeq};

  if (recoveryBlocked_) return ErrStartupRecoveryIncomplete;
  auto desiredR = opts_.Store->LoadDesired();
  if (!desiredR.ok()) {
    needsAttention("on", "desired_state_read_failed");
    return desiredR.error();
  }
  const std::string desired = *desiredR;
  if (desired == "off" && current_.PID <= 0) {
    if (Error e = RestoreDNS(ctx)) {
      needsAttention("off", "dns_restore_failed");
      return Errorf("restore stale managed DNS: %w", e);
    }
    return retireAfter(reportStopped("early"));
  }
  procid::Process core = current_;
  coreapi::RuntimeState rt = runtime_;
  if (core.PID <= 0) {
    auto existing = opts_.Runner->Existing(ctx);
    if (!existing.ok()) {
      needsAttention(desired, "core_state_read_failed");
      return Errorf("inspect existing Core: %w", existing.error());
    }
    if (existing->PID > 0) {
      core = *existing;
      if (Error e = opts_.Runner->Verify(core)) {
        needsAttention(desired, "core_identity_unverified");
        return Errorf("verify existing Core: %w", e);
      }
      StartResult h = waitHealthy(ctx, core);
      if (h.Err) {
        needsAttention(desired, "core_handoff_failed");
        return Errorf("obtain Core handoff: %w", h.Err);
      }
      rt = h.State;
    }
  } else {
    StartResult h = waitHealthy(ctx, core);
    if (!h.Err) rt = h.State;
  }
  auto bc = barrierContextForRuntime(ctx, rt);
  barrier::BarrierContext chosen = (bc.ok() && !bc->ServerBypass.empty()) ? *bc : blockOnlyContext();
  if (Error e = installBarrier(ctx, chosen)) {
    needsAttention(desired, "barrier_install_failed");
    return Errorf("install down barrier: %w", e);
  }
  guardianapi::Status blocked;
  blocked.Desired = desired;
  blocked.Phase = "barrier_active";
  blocked.ProtectionState = "blocked";
  blocked.CorePID = core.PID > 0 ? core.PID : 0;
  blocked.CoreVersion = rt.Version;
  setStatus(std::move(blocked));
  if (core.PID > 0) {
    if (Error e = opts_.Runner->Stop(ctx, core)) {
      needsAttention(desired, "core_stop_failed");
      return Errorf("stop Core behind barrier: %w", e);
    }
  }
  current_ = {};
  runtime_ = {};
  Error dnsErr;
  {
    auto [rctx, rcancel] = downRestoreContext(ctx, restartTimeout_);
    dnsErr = RestoreDNS(rctx);
    rcancel({});
  }
  if (dnsErr) {
    Error report = Errorf("restore managed DNS: %w", dnsErr);
    auto [sctx, scancel] = base::WithTimeout(ctx, restartTimeout_);
    struct End {
      base::CancelFunc f;
      ~End() { f({}); }
    } end{scancel};
    if (maintenanceStop) {
      base::Logf("guardian_down_restore_recovery_held reason=maintenance_stop");
    } else if (StartResult r = StartCoreLockedWithBarrierRelease(sctx, true); r.Err) {
      needsAttentionUnlessDNSActivationFailure("down_restore_recovery_failed");
      return base::Join(report, r.Err);
    }
    if (barrier_.Proof != BarrierProof::None) {
      if (Error e = removeBarrier(sctx)) {
        needsAttention("on", "barrier_remove_failed");
        return base::Join(report, e);
      }
    }
    return report;
  }
  if (!maintenanceStop) {
    if (Error e = opts_.Store->SaveDesired("off")) {
      needsAttention(desired, "desired_state_write_failed");
      return Errorf("persist disabled state behind barrier: %w", e);
    }
  }
  if (Error e = removeBarrier(ctx)) {
    needsAttention("off", "barrier_remove_failed");
    return e;
  }
  if (!maintenanceStop) {
    if (opts_.ReleaseRouterGuard) {
      if (Error e = opts_.ReleaseRouterGuard())
        base::Logf("guardian_router_guard_release reason=%s outcome=%q", "down", "failed: " + e.Message());
    }
    if (opts_.RouterModeHook) {
      auto hook = opts_.RouterModeHook;
      spawnTask([hook](const base::Context&) { hook(base::Context::Background(), "converge"); });
    }
  }
  return retireAfter(reportStopped("main"));
}

// The barrier of a migration: only the request's IPv4 /32 entries let through (the IPv6
// ones are valid in a request but a barrier bypasses IPv4 only).
barrier::BarrierContext migrationBarrierContext(const std::string& gateway,
                                                const std::vector<std::string>& list) {
  barrier::BarrierContext bc;
  bc.Gateway = gateway;
  for (const auto& entry : list) {
    auto p = base::IPPrefix::Parse(entry);
    if (!p || !p->IsValid() || !p->Addr().Is4() || p->Bits() != 32) continue;
    bc.ServerBypass.push_back(p->Masked().String());
  }
  bc.BlockIPv6 = true;
  return bc;
}

Error Manager::Migrate(const base::Context& ctx, const std::string& gateway,
                       const std::vector<std::string>& bypass) {
  if (!opts_.Legacy) return base::New("legacy Core lifecycle unavailable");
  FenceScope fence(*this, false);
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) return slot.error();
  if (recoveryBlocked_) return ErrStartupRecoveryIncomplete;
  if (updateAttentionBlocked_) return ErrUpdateNeedsAttention;
  if (Error e = clearMaintenanceHold("migrate")) {
    needsAttention("on", "maintenance_hold_clear_failed");
    return Errorf("clear maintenance hold: %w", e);
  }
  if (Error e = recheckOwnershipUncertain("migrate")) return e;
  auto removeLegacy = [&]() -> Error { return opts_.Legacy->Remove ? opts_.Legacy->Remove() : Error{}; };
  if (current_.PID > 0 && Status().ProtectionState == "protected") {
    if (Error e = removeLegacy()) {
      needsAttention("on", "legacy_unit_remove_failed");
      return Errorf("remove migrated Core unit: %w", e);
    }
    return {};
  }
  auto desired = opts_.Store->LoadDesired();
  if (!desired.ok()) {
    needsAttention("on", "desired_state_read_failed");
    return desired.error();
  }
  if (*desired != "on") {
    if (Error e = opts_.Store->SaveDesired("on")) {
      needsAttention(*desired, "desired_state_write_failed");
      return e;
    }
  }
  barrier::BarrierContext bc = WithTodaysGateway(ctx, migrationBarrierContext(gateway, bypass));
  barrierContext_ = bc;
  if (Error e = installBarrier(ctx, bc)) {
    needsAttention("on", "barrier_install_failed");
    return Errorf("install migration barrier: %w", e);
  }
  guardianapi::Status blocked;
  blocked.Desired = "on";
  blocked.Phase = "barrier_active";
  blocked.ProtectionState = "blocked";
  setStatus(std::move(blocked));
  if (opts_.Legacy->Stop) {
    if (Error e = opts_.Legacy->Stop(ctx)) {
      needsAttention("on", "legacy_core_stop_failed");
      return Errorf("stop legacy Core behind barrier: %w", e);
    }
  }
  if (Error e = opts_.Barrier->ReassertBypass(ctx, bc)) {
    needsAttention("on", "barrier_reassert_failed");
    return Errorf("reassert migration bypass: %w", e);
  }
  StartResult started = StartCoreLockedWithBarrierRelease(ctx, false);
  if (started.Err) return started.Err;
  if (Error e = releaseBarrierToCore(ctx)) {
    needsAttention("on", "barrier_remove_failed");
    return e;
  }
  if (Error e = removeLegacy()) {
    auto again = barrierContextForRuntime(ctx, runtime_);
    barrier::BarrierContext keep = again.ok() ? *again : blockOnlyContext();
    Error restore = retainMigrationBarrier(ctx, keep);
    needsAttention("on", "legacy_unit_remove_failed");
    return base::Join(Errorf("remove migrated Core unit: %w", e), restore);
  }
  if (Error e = setProtectedStatus("committed", current_.PID, runtime_.Version, ""))
    return failDNSActivation(ctx, "dns_verification_failed", e, runtime_);
  return {};
}

}  // namespace qv::manager
