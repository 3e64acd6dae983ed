/*
 * Starts a Core, proves that it is the expected one, and accepts it or cleans it up.
 * StartCoreLockedWithBarrierRelease spawns, verifies and waits for health, then acceptHealthy
 * makes the process current, starts its monitor and settles the barrier before the status says
 * protected. When a monitored Core exits, handleUnexpectedExit takes the mutation slot and goes
 * through the same start again. current_, runtime_ and barrier_ are shared by these paths. The
 * update path at the end has its own start, which reports failures as codes.
 */
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using barrier::BarrierProof;
using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

// If err is set, ctx is empty and must not be used; cancel can be called in either case.
struct Reserved {
  base::Context ctx;
  base::CancelFunc cancel;
  Error err;
};

// The start, spawn and health gate run in R; cleanup, the failed-start barrier and
// acceptance run in C with the reserved time still there.
Reserved reserveCleanup(const base::Context& c, base::Duration cleanupTimeout) {
  if (auto deadline = c.Deadline()) {
    auto remaining = std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
    // With no time left the start is refused before anything is spawned, as there would be no time
    // to clean it up.
    if (remaining <= base::Duration::zero())
      return {
          {},
          [](Error) {},
          Errorf("accepted mutation deadline leaves no Core cleanup budget: %w", base::ErrDeadlineExceeded)};
    // Cleanup gets half of what is left, but no more than its timeout. With a timeout of 10 s, 40
    // s left gives 30 s to the start and 10 s to cleanup; 8 s left gives 4 s to each.
    auto reserve = std::min<base::Duration>(remaining / 2, cleanupTimeout);
    auto [r, cancel] = base::WithDeadline(
        c, *deadline - std::chrono::duration_cast<std::chrono::steady_clock::duration>(reserve));
    return {r, cancel, {}};
  }
  // Without a deadline there is nothing to divide, so the start context is only cancellable.
  auto [r, cancel] = base::WithCancel(c);
  return {r, cancel, {}};
}

}  // namespace

// The PID alone is not enough, because the system can give it to another process later. A zero PID
// or empty generation matches nothing, so a cleared current_ has no current process.
bool Manager::isCurrent(const procid::Process& p) const {
  return p.PID > 0 && p.PID == current_.PID && !p.Generation.empty() && p.Generation == current_.Generation;
}

barrier::BarrierContext Manager::blockOnlyContext() const {
  barrier::BarrierContext bc = barrierContext_;
  bc.ServerBypass.clear();
  bc.BlockIPv6 = true;
  bc.BlockOnly = true;
  return bc;
}

// Asks the Runner why this process failed to start, and records a non-empty code under a key of
// its own. An empty result means no reason is known, and callers then use their general code.
std::string Manager::coreReportedStartFailure(const base::Context& ctx, base::Time started,
                                              const procid::Process& p) {
  std::string code = opts_.Runner->StartFailureCode(ctx, p, started);
  if (!code.empty() && opts_.Reporter)
    opts_.Reporter->Record("corestart:" + code, Reporter::Failure{code, "", ""});
  return code;
}

// The gate's answer is checked again for PID and version, so a reply from another Core is not
// taken for this one. The state is returned with the error too, since cleanup compares its PID.
Manager::StartResult Manager::waitHealthy(const base::Context& ctx, const procid::Process& p) {
  auto r = opts_.Health->Wait(ctx, health::HealthTarget{coreVersion_, p.PID, base::Duration::zero(), false});
  if (r.Err) return {r.State, r.Err};
  if (r.State.PID != p.PID)
    return {r.State, Errorf("runtime PID %d does not match process PID %d", r.State.PID, p.PID)};
  if (r.State.Version != coreVersion_)
    return {r.State, Errorf("runtime version %q does not match expected %q", r.State.Version, coreVersion_)};
  return {r.State, {}};
}

Manager::StartResult Manager::waitAdoptable(const base::Context& ctx, const procid::Process& p) {
  // Without adoption across versions the strict check applies; with it, a different version is
  // logged and accepted, while the PID must still match.
  if (!opts_.AdoptAcrossVersions) return waitHealthy(ctx, p);
  auto r = opts_.Health->Wait(ctx, health::HealthTarget{coreVersion_, p.PID, base::Duration::zero(), true});
  if (r.Err) return {r.State, r.Err};
  if (r.State.PID != p.PID)
    return {r.State, Errorf("runtime PID %d does not match process PID %d", r.State.PID, p.PID)};
  if (r.State.Version != coreVersion_)
    base::Logf("guardian_core_adopted_across_versions pid=%d core_version=%s guardian_version=%s", p.PID,
               r.State.Version, coreVersion_);
  return {r.State, {}};
}

// Takes the caller's full context, not the shortened one, so that the reserved time is there. A
// Core that did not answer under its own PID is stopped by force; after a failed Verify the state
// passed in is empty, which leads there too.
Error Manager::cleanupCoreAfterFailedStart(const base::Context& ctx, const procid::Process& p,
                                           const coreapi::RuntimeState& s) {
  if (p.PID > 0 && p.PID == s.PID) {
    // The gate reached this very Core: ask it to stop, even if the caller gave up.
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), cleanupTimeout_);
    Error e = opts_.Runner->Stop(c, p);
    cancel({});
    return e;
  }
  auto [c, cancel] = base::WithTimeout(ctx, cleanupTimeout_);
  Error e = opts_.Runner->ForceStop(c, p);
  cancel({});
  return e;
}

// The caller must hold the mutation slot, as handleUnexpectedExit does. With release false, a
// proven barrier stays up after a healthy start, and the caller has to release it and publish the
// protected status itself.
Manager::StartResult Manager::StartCoreLockedWithBarrierRelease(const base::Context& c, bool release) {
  Reserved r = reserveCleanup(c, cleanupTimeout_);
  if (r.err) {
    needsAttention("on", "core_start_failed");
    return {{}, r.err};
  }
  // Cancels the start context on each way out below.
  struct End {
    base::CancelFunc f;
    ~End() { f({}); }
  } end{r.cancel};
  // Comes before the spawn, so that a barrier recorded without a gateway, or with an old one, lets
  // the servers through while the new Core is starting.
  reopenBlockOnlyBarrierToServers(r.ctx);
  base::Time started = clock_->WallNow();
  auto started_ = opts_.Runner->StartWithCleanupContext(r.ctx, c);
  if (!started_.ok()) {
    Error e = started_.error();
    // It is not known whether a Core is running, so the process is kept as uncertain, if the error
    // names one, and the call returns without trying the ordinary failed-start steps.
    if (base::Is(e, corerunner::ErrCoreOwnershipUncertain)) {
      if (auto* u = corerunner::AsOwnershipUncertain(e)) retainUncertain(e, u->Process);
      needsAttention("on", "core_ownership_uncertain");
      return {{}, Errorf("start Core: %w", e)};
    }
    holdBarrierAfterFailedStart(c, {});
    needsAttention("on", "core_start_failed");
    return {{}, Errorf("start Core: %w", e)};
  }
  procid::Process p = *started_;
  // Used when cleanup itself failed and the process may still run. The kept copy is marked
  // uncertain with no resolution, and the joined error carries both the first cause and the
  // ownership error.
  auto uncertainAfterCleanup = [&](base::FormatString<Error> what, const Error& cause,
                                   const Error& cleanup) -> StartResult {
    procid::Process latched = p;
    latched.Uncertain = true;
    latched.Resolution.reset();
    retainUncertain(cleanup, latched);
    needsAttention("on", "core_ownership_uncertain");
    return {{}, base::Join(Errorf(what, cause), corerunner::OwnershipUncertain(latched, cleanup))};
  };
  if (Error e = opts_.Runner->Verify(p)) {
    if (Error ce = cleanupCoreAfterFailedStart(c, p, {}))
      return uncertainAfterCleanup("verify started Core: %w", e, ce);
    holdBarrierAfterFailedStart(c, {});
    needsAttention("on", "core_identity_unverified");
    return {{}, Errorf("verify started Core: %w", e)};
  }
  // Runs in the shortened context: when the gate uses up its time, c still has the reserve for the
  // steps below.
  StartResult h = waitHealthy(r.ctx, p);
  if (h.Err) {
    std::string code;
    {
      // The reason is read before cleanup stops the process, in a context derived from both c and
      // the start context.
      auto [readCtx, readCancel] = corerunner::StartFailureReadContext(c, r.ctx);
      code = coreReportedStartFailure(readCtx, started, p);
      readCancel({});
    }
    // Cleanup comes before the barrier: if it fails, the process is kept as uncertain and no
    // failed-start barrier is installed.
    if (Error ce = cleanupCoreAfterFailedStart(c, p, h.State))
      return uncertainAfterCleanup("wait for Core health: %w", h.Err, ce);
    holdBarrierAfterFailedStart(c, h.State);
    // A known code is put into the reason, so a code of "x" gives core_x; without one it is
    // core_health_failed.
    needsAttention("on", code.empty() ? "core_health_failed" : "core_" + code);
    return {{}, Errorf("wait for Core health: %w", h.Err)};
  }
  if (Error e = acceptHealthy(c, release, p, h.State))
    return {h.State, Errorf("complete healthy Core activation: %w", e)};
  return {h.State, {}};
}

// The DNS check comes first, so a failure publishes nothing here. The callers in this code hand
// that error to failDNSActivation.
Error Manager::setProtectedStatus(const std::string& phase, int pid, const std::string& version,
                                  const std::string& lastError) {
  if (Error e = checkDNSAllowsProtected()) return e;
  if (opts_.Reporter) opts_.Reporter->Transition("protected", lastError);
  guardianapi::Status s;
  s.SchemaVersion = 1;
  s.Desired = "on";
  s.Phase = phase;
  s.CorePID = pid;
  s.CoreVersion = version;
  s.ProtectionState = "protected";
  s.LastError = lastError;
  setStatus(std::move(s));
  return {};
}

// Takes over a Core that passed its health check. It succeeds in two ways: with the barrier gone
// and the status protected, or, with release false and a proven barrier, with the status still
// blocked.
Error Manager::acceptHealthy(const base::Context& c, bool release, procid::Process p,
                             const coreapi::RuntimeState& s) {
  // A Core already being watched keeps its exit channel, so that no second monitor is started for
  // the same process.
  if (isCurrent(p) && current_.Exit) {
    p.Exit = current_.Exit;
  } else {
    p = opts_.Runner->Watch(p);
    if (p.Exit) spawnTask([this, p](const base::Context&) { monitor(p); });
  }
  // Set before the barrier is settled, because releaseBarrierToCore reads the servers from
  // runtime_, and a monitor checks current_ to tell whether its process still counts.
  current_ = p;
  runtime_ = s;
  if (Error e = EnsureDNSManaged(c, s)) return e;
  auto publishBarrier = [&] {
    guardianapi::Status st;
    st.SchemaVersion = 1;
    st.Desired = "on";
    st.Phase = "barrier_active";
    st.ProtectionState = "blocked";
    st.CorePID = p.PID;
    st.CoreVersion = s.Version;
    setStatus(std::move(st));
  };
  switch (barrier_.Proof) {
    case BarrierProof::None:
      break;
    case BarrierProof::ReleaseFailed:
      // An earlier release failed, so the state of the barrier is unsure; it is accepted only if
      // the release may be tried again now.
      if (!release) {
        needsAttention("on", "barrier_install_unproven");
        return base::New("maintenance barrier installation is unproven");
      }
      if (Error e = releaseBarrierToCore(c)) {
        needsAttention("on", "barrier_remove_failed");
        return e;
      }
      break;
    case BarrierProof::Proven:
      // Published before the release, so the status says blocked for as long as the barrier is up.
      publishBarrier();
      if (!release) return {};
      if (Error e = releaseBarrierToCore(c)) {
        needsAttention("on", "barrier_remove_failed");
        return e;
      }
      break;
    // Attempted or RemovalFailed: it is unproven what is in place, so the Core is not reported as
    // protected.
    default:
      needsAttention("on", "barrier_install_unproven");
      return base::New("maintenance barrier installation is unproven");
  }
  if (Error e = setProtectedStatus("committed", p.PID, s.Version, ""))
    return failDNSActivation(c, "dns_verification_failed", e, s);
  return {};
}

// The flag in the result tells whether the restart got as far as stopping the old Core. While it
// is false the old Core has been left running, and an empty error then means the restart was
// skipped.
Manager::Restart Manager::restartCoreBehindBarrierLocked(const base::Context& c, const std::string& event,
                                                         const coreapi::RuntimeState& s) {
  auto bc = barrierContextForRuntime(c, s);
  if (!bc.ok()) {
    base::Logf("guardian_%s_skipped core_version=%s guardian_version=%s err=%v", event, s.Version,
               coreVersion_, bc.error());
    return {false, {}};
  }
  if (Error e = installBarrier(c, *bc)) {
    base::Logf("guardian_%s_skipped core_version=%s guardian_version=%s barrier_err=%v", event, s.Version,
               coreVersion_, e);
    // The failed install may have left something behind, so it is removed before the old Core is
    // left to carry on; only a failed removal is returned as an error.
    if (Error re = removeBarrier(c)) {
      needsAttention("on", "barrier_remove_failed");
      return {false, re};
    }
    return {false, {}};
  }
  base::Logf("guardian_%s_begin pid=%d core_version=%s guardian_version=%s", event, current_.PID, s.Version,
             coreVersion_);
  guardianapi::Status st;
  st.Desired = "on";
  st.Phase = "barrier_active";
  st.ProtectionState = "blocked";
  st.CorePID = current_.PID;
  st.CoreVersion = s.Version;
  setStatus(std::move(st));
  // By now the barrier is proven, so traffic stays blocked between the old Core and the new one.
  // If the stop fails, current_ is kept, as that Core may still run.
  if (Error e = opts_.Runner->Stop(c, current_)) {
    needsAttention("on", "core_stop_failed");
    return {true, Errorf("stop the running Core behind the barrier: %w", e)};
  }
  // Cleared only after the stop succeeded; the servers live on in bc, which the next call uses.
  current_ = {};
  runtime_ = {};
  if (Error e = opts_.Barrier->ReassertBypass(c, *bc)) {
    needsAttention("on", "barrier_reassert_failed");
    return {true, Errorf("reassert bypass before the new Core: %w", e)};
  }
  // The barrier is kept through the start. It is released only after the new Core is accepted, and
  // the protected status comes last.
  StartResult r = StartCoreLockedWithBarrierRelease(c, false);
  if (r.Err) return {true, r.Err};
  if (Error e = releaseBarrierToCore(c)) {
    needsAttention("on", "barrier_remove_failed");
    return {true, e};
  }
  if (Error e = setProtectedStatus("committed", current_.PID, r.State.Version, ""))
    return {true, failDNSActivation(c, "dns_verification_failed", e, r.State)};
  base::Logf("guardian_%s_done pid=%d core_version=%s", event, current_.PID, r.State.Version);
  return {true, {}};
}

// Tells whether a running Core uses other links than the config asks for. Anything that cannot be
// compared counts as not stale, so a Core is not called stale for want of data.
bool Manager::adoptedCoreRunsStaleLinks(const coreapi::RuntimeState& s) const {
  if (!opts_.ConfiguredTransport) return false;
  auto [configured, ok] = opts_.ConfiguredTransport();
  if (!ok) return false;
  // When the Core reports a digest, that decides and the host names are not compared: a different
  // digest is stale even if the host is the same.
  if (!s.TransportDigest.empty()) {
    if (s.TransportDigest == configured.Digest) return false;
    // During a pending move the Core may rightly still be on the primary or previous transport, so
    // that difference is accepted.
    if (configured.PendingMove &&
        (s.TransportDigest == configured.PrimaryDigest ||
         configured.PendingMove->OnPreviousTransport(configured.Digest, configured.PrimaryDigest, s)))
      return false;
    base::Logf("guardian_adopted_core_links_differ pid=%d core_server=%s config_server=%s", s.PID,
               s.ServerHost, configured.Host);
    return true;
  }
  const std::string running(base::TrimSpace(s.ServerHost));
  // Only for a Core without a digest. Blanks around the running host and letter case do not
  // matter, so " Host-A" and "host-a" are the same server; an empty name on either side proves
  // nothing.
  if (!configured.Host.empty() && !running.empty() && !base::EqualFold(running, configured.Host)) {
    base::Logf("guardian_adopted_core_server_differs pid=%d core_server=%s config_server=%s", s.PID,
               s.ServerHost, configured.Host);
    return true;
  }
  return false;
}

// Waits as a background task for the process to exit. p.Exit must be set, which acceptHealthy
// checks before it starts this task.
void Manager::monitor(procid::Process p) {
  Error exitErr;
  if (!p.Exit->Receive(tasksCtx_, &exitErr)) return;  // the Manager is going away
  handleUnexpectedExit(exitErr, p);
}

void Manager::handleUnexpectedExit(const Error& exitErr, const procid::Process& p) {
  Admission a = admitRecovery();
  if (!a.Admitted) return;
  // Declared before the slot and the timeout, and destroyed after them, so Done is called last.
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } done{a.Done};
  auto slot = HoldMutation(a.Ctx);
  if (!slot.ok()) return;
  // Checked only once the slot is held: a planned stop or restart may have ended this process
  // while the task waited, and its exit is then expected.
  if (!isCurrent(p)) return;  // stopped or replaced by the Manager itself
  auto [ctx, cancel] = base::WithTimeout(a.Ctx, restartTimeout_);
  struct End {
    base::CancelFunc f;
    ~End() { f({}); }
  } end{cancel};
  if (base::Is(exitErr, corerunner::ErrCoreOwnershipUncertain)) {
    // Traffic is blocked first if it is not already, because no new Core is started while the old
    // one may still be alive.
    if (barrier_.Proof != BarrierProof::Proven) (void)installBarrierForRecovery(ctx, runtime_);
    latchUncertain(exitErr, p);
    needsAttention("on", "core_ownership_uncertain");
    return;
  }
  auto snap = LoadIntentSnapshot(clock_->WallNow());
  // Without a readable intent it is unknown whether a Core is wanted, so traffic is blocked and no
  // restart is tried.
  if (!snap.ok()) {
    if (barrier_.Proof != BarrierProof::Proven) (void)installBarrierForRecovery(ctx, runtime_);
    needsAttention("on", base::Is(snap.error(), state::ErrMaintenanceHoldUnreadable)
                             ? "intent_unreadable"
                             : "desired_state_read_failed");
    return;
  }
  // Under a hold, as when the desired state is not on, the exit is accepted: the process is
  // forgotten, with no barrier and no restart.
  if (snap->HoldArmed) {
    base::Logf("guardian_core_exit_under_hold reason=%s expires_at=%s", snap->Hold.Reason,
               base::FormatRFC3339Nano(snap->Hold.ExpiresAt));
    current_ = {};
    return;
  }
  if (snap->Desired != "on") {
    current_ = {};
    return;
  }
  // Only current_ is cleared. runtime_ still holds the last servers, which the barrier installed
  // next and the start after it need.
  current_ = {};
  // A failed install does not stop the restart. It leaves the proof at Attempted, though, and
  // acceptHealthy refuses the new Core in that state.
  if (Error e = installBarrierForRecovery(ctx, runtime_)) {
    needsAttention("on", "barrier_install_failed");
  } else {
    needsAttention("on", "core_unexpected_exit");
  }
  StartResult r = StartCoreLockedWithBarrierRelease(ctx, true);
  if (r.Err) {
    needsAttentionUnlessDNSActivationFailure("core_restart_failed");
    return;
  }
  if (barrier_.Proof != BarrierProof::None) {
    if (removeBarrier(ctx)) needsAttention("on", "barrier_remove_failed");
  }
}

}  // namespace qv::manager

namespace qv::manager {

namespace {

// Wraps the cause in an UpdateError; startFailure is filled only when the Core's own reason was
// read.
Error StartCode(const std::string& code, Error cause, const std::string& startFailure = {}) {
  return Error(std::make_shared<UpdateError>(code, std::move(cause), startFailure));
}

}  // namespace

// Like waitHealthy, but for a version given by the caller, since an update or rollback may expect
// another one than coreVersion_. The process is returned even on failure.
Manager::StartedCore Manager::waitHealthyFor(const base::Context& ctx, const procid::Process& p,
                                             const std::string& version) {
  auto r = opts_.Health->Wait(ctx, health::HealthTarget{version, p.PID, base::Duration::zero(), false});
  if (r.Err) return {p, r.State, r.Err};
  if (r.State.PID != p.PID)
    return {p, r.State, Errorf("runtime PID %d does not match process PID %d", r.State.PID, p.PID)};
  if (r.State.Version != version)
    return {p, r.State, Errorf("runtime version %q does not match expected %q", r.State.Version, version)};
  return {p, r.State, {}};
}

// The start of a Core for an update, its rollback and the settling of a journal: every
// failure is a code the journal can keep, and a Core that can be neither proven nor
// cleaned up is kept as uncertain.
Manager::StartedCore Manager::startUpdateCore(const base::Context& c, const std::string& version) {
  Reserved r = reserveCleanup(c, cleanupTimeout_);
  // From here on it follows the normal start, but it does not itself change the barrier, publish a
  // status or set current_; on success the caller receives the process and its state.
  if (r.err) return {{}, {}, StartCode("new_core_start_failed", r.err)};
  struct End {
    base::CancelFunc f;
    ~End() { f({}); }
  } end{r.cancel};
  base::Time started = clock_->WallNow();
  auto spawned = opts_.Runner->StartWithCleanupContext(r.ctx, c);
  if (!spawned.ok()) {
    Error e = spawned.error();
    if (base::Is(e, corerunner::ErrCoreOwnershipUncertain)) {
      if (auto* u = corerunner::AsOwnershipUncertain(e)) retainUncertain(e, u->Process);
      return {{}, {}, StartCode("core_ownership_uncertain", e)};
    }
    return {{}, {}, StartCode("new_core_start_failed", e)};
  }
  procid::Process p = *spawned;
  // The cleanup failed, so the Core may still run; the code says so, whatever the first failure
  // was, and both errors are kept.
  auto keepUncertain = [&](const Error& cause, const Error& cleanup) -> StartedCore {
    procid::Process latched = p;
    latched.Uncertain = true;
    latched.Resolution.reset();
    retainUncertain(cleanup, latched);
    return {{}, {}, StartCode("core_ownership_uncertain", base::Join(cause, cleanup))};
  };
  if (Error e = opts_.Runner->Verify(p)) {
    if (Error ce = cleanupCoreAfterFailedStart(c, p, {})) return keepUncertain(e, ce);
    return {{}, {}, StartCode("new_core_identity_failed", e)};
  }
  auto gate = opts_.Health->Wait(r.ctx, health::HealthTarget{version, p.PID, base::Duration::zero(), false});
  Error healthErr = gate.Err;
  std::string startFailure;
  // The start failure is read only when the gate itself failed. A Core that answered with the
  // wrong PID or version did start, so there is no such reason to look for.
  if (gate.Err) {
    auto [readCtx, readCancel] = corerunner::StartFailureReadContext(c, r.ctx);
    startFailure = coreReportedStartFailure(readCtx, started, p);
    readCancel({});
  } else if (gate.State.PID != p.PID) {
    healthErr = Errorf("runtime PID %d does not match process PID %d", gate.State.PID, p.PID);
  } else if (gate.State.Version != version) {
    healthErr = Errorf("runtime version %q does not match expected %q", gate.State.Version, version);
  }
  if (healthErr) {
    // The state decides how the Core is stopped: a wrong version under the right PID is asked to
    // stop, a wrong PID leads to a forced stop.
    if (Error ce = cleanupCoreAfterFailedStart(c, p, gate.State)) return keepUncertain(healthErr, ce);
    return {{}, {}, StartCode("new_core_health_failed", healthErr, startFailure)};
  }
  return {p, gate.State, {}};
}

}  // namespace qv::manager
