// The update transaction behind /v1/update, run only where an update hook is supplied.
// Every step is written to the journal before the next one changes anything, so that a
// Guardian restarted in the middle can settle it (update_recovery.cpp).
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "guardian/guardianapi/wire.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

// Carries one update through handover, failure and rollback. Tx is the working copy of the journal
// entry and changes with each saved phase; Barrier and Ctx are filled in after the last checks,
// before updatePreparedLocked needs them.
struct Manager::UpdateRun {
  guardianapi::UpdateRequest Req;  // normalised
  std::shared_ptr<PreparedUpdate> Prepared;
  state::Transaction Tx;
  barrier::BarrierContext Barrier;
  base::Context Ctx;  // the handover's own budget
};

namespace {

Error Coded(const std::string& code, Error cause = {}, const std::string& startFailure = {}) {
  return Error(std::make_shared<UpdateError>(code, std::move(cause), startFailure));
}

}  // namespace

base::Result<guardianapi::UpdateResult> Manager::Update(const base::Context& ctx,
                                                        const guardianapi::UpdateRequest& req) {
  // On an error the result is dropped, so the caller sees just the error. A rollback that ends
  // without an error does return a result, with RolledBack set.
  UpdateOutcome out = updateLocked(ctx, req);
  if (out.Err) return out.Err;
  return out.Result;
}

// Asked twice in one update, before the package is read and after preparation, because the
// mutation slot is free in between.
bool Manager::updateStateValid(const std::string& fromVersion) const {
  guardianapi::Status s = Status();
  return s.Desired == "on" && s.ProtectionState == "protected" && current_.PID > 0 &&
         runtime_.Version == fromVersion;
}

guardianapi::UpdateResult Manager::updateResult(const UpdateRun& run, const std::string& phase) const {
  guardianapi::Status s = Status();
  guardianapi::UpdateResult r;
  r.FromVersion = run.Req.FromVersion;
  r.ToVersion = run.Req.ToVersion;
  // An empty phase takes the one now in the status. ProtectionState comes from the live status in
  // both cases, so callers set the status before they build the result.
  r.Phase = phase.empty() ? s.Phase : phase;
  r.ProtectionState = s.ProtectionState;
  return r;
}

Manager::UpdateOutcome Manager::updateLocked(const base::Context& ctx,
                                             const guardianapi::UpdateRequest& req) {
  auto valid = guardianapi::ValidateUpdateRequest(req);
  if (!valid.ok()) return {{}, NewUpdateError("update_metadata_invalid")};
  // Declared before both slots and so destroyed after them: path recovery is let go when the
  // update no longer holds anything.
  FenceScope fence(*this, false);
  // The update slot is taken before the mutation slot and kept to the end. It shuts out a second
  // update while the mutation slot is given up for reading and preparing.
  if (Error e = AcquireUpdateOperation(ctx)) return {{}, e};
  struct UpdateSlot {
    Manager* m;
    ~UpdateSlot() { m->ReleaseUpdateOperation(); }
  } updateSlot{this};
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) return {{}, slot.error()};
  if (recoveryBlocked_) return {{}, ErrStartupRecoveryIncomplete};
  if (updateAttentionBlocked_) return {{}, ErrUpdateNeedsAttention};
  UpdateRun run;
  run.Req = *valid;
  auto fail = [&](Error e) { return UpdateOutcome{updateResult(run, ""), std::move(e)}; };
  const state::Paths paths = opts_.UpdateStore ? opts_.UpdateStore->GuardianPaths() : state::Paths{};
  if (!opts_.UpdateStore || !opts_.UpdatePreparer || paths.Staging.empty() || paths.Snapshots.empty())
    return fail(NewUpdateError("update_unavailable"));

  if (!updateStateValid(run.Req.FromVersion)) return fail(NewUpdateError("update_state_invalid"));
  // Reading the package and preparing it may take long: the slot is free meanwhile, and the
  // state is checked again once it is taken back.
  slot->reset();
  auto package = ReadVerifiedUpdatePackage(run.Req, paths, updateProtection_);
  if (!package.ok()) return fail(package.error());
  auto t0 = std::chrono::steady_clock::now();
  auto prepared = opts_.UpdatePreparer->Prepare(ctx, run.Req, *package, paths);
  base::Logf("guardian_update_prepared to=%s elapsed=%s ok=%t", run.Req.ToVersion,
             base::FormatDuration(base::RoundDuration(std::chrono::steady_clock::now() - t0, 1ms)),
             prepared.ok() && *prepared);
  if (!prepared.ok()) return fail(NewUpdateError("update_prepare_failed", prepared.error()));
  if (!*prepared) return fail(NewUpdateError("update_prepare_failed", base::New("no prepared update")));
  run.Prepared = *prepared;
  // From here on there are prepared files to clear away, so a refusal commits them first. The
  // result of that is dropped in favour of the reason for refusing.
  auto refuse = [&](Error e) {
    (void)run.Prepared->Commit();
    return fail(std::move(e));
  };
  if (run.Prepared->RequiredGuardianProtocol() > guardianProtocol_)
    return refuse(NewUpdateError("guardian_protocol_unsupported"));

  auto again = HoldMutation(ctx);
  if (!again.ok()) return refuse(again.error());
  // These flags and the state are tested again because another operation may have held the slot
  // during preparation, for instance one that stopped or replaced the Core.
  if (recoveryBlocked_) return refuse(ErrStartupRecoveryIncomplete);
  if (updateAttentionBlocked_) return refuse(ErrUpdateNeedsAttention);
  if (!updateStateValid(run.Req.FromVersion)) return refuse(NewUpdateError("update_state_invalid"));
  if (opts_.Runner->Verify(current_)) return refuse(NewUpdateError("update_source_identity_failed"));
  auto h = opts_.Health->Wait(
      ctx, health::HealthTarget{run.Req.FromVersion, current_.PID, base::Duration::zero(), false});
  if (h.Err) return refuse(NewUpdateError("update_runtime_refresh_failed", h.Err));
  // The Core that answers must be the one about to be stopped. If the socket reports PID 200 while
  // current_ is 100, the version and bypass in h.State describe some other process.
  if (h.State.PID != current_.PID)
    return refuse(NewUpdateError(
        "update_runtime_refresh_failed",
        Errorf("the Core answering the control socket reports PID %d, but this update targets PID %d",
               h.State.PID, current_.PID)));
  if (h.State.Version != run.Req.FromVersion)
    return refuse(NewUpdateError(
        "update_runtime_refresh_failed",
        Errorf("the Core answering the control socket reports version %q, but this update starts from %q",
               h.State.Version, run.Req.FromVersion)));
  auto gw = gatewayProvider_(ctx);
  if (!gw.ok()) return refuse(NewUpdateError("update_gateway_discovery_failed", gw.error()));
  // Combines the Manager's base settings with the gateway found now and the bypass the running
  // Core reports, instead of values kept from an earlier start.
  run.Barrier = barrierContext_;
  run.Barrier.Gateway = *gw;
  run.Barrier.ServerBypass = h.State.ServerBypass;
  // Recovery reduces a bad plan to block-only, but here nothing has changed yet, so the update is
  // refused and the running Core stays in use.
  if (barrier::CheckBarrierPlan(run.Barrier)) return refuse(NewUpdateError("update_handoff_invalid"));
  // Bound before the first journal write: once a transaction is on disk, a restarted Guardian
  // relies on Recover to hand it a barrier context.
  if (Error e = run.Prepared->BindBarrierContext(run.Barrier))
    return refuse(NewUpdateError("update_recovery_metadata_failed", e));
  runtime_ = h.State;
  // A client that goes away does not interrupt a half-done transaction.
  auto [hctx, hcancel] = base::WithTimeout(base::Context::Background(), updateHandoverTimeout());
  run.Ctx = hctx;
  UpdateOutcome out = updatePreparedLocked(run);
  hcancel({});
  return out;
}

// Changes tx before writing, so after a failed save the copy in memory is ahead of the disk.
// LastError is filtered because ValidPersistedUpdate rejects a journal whose code SafeUpdateCode
// would alter.
Error Manager::saveUpdatePhase(state::Transaction& tx, const std::string& phase,
                               const std::string& lastError) {
  tx.Phase = phase;
  tx.UpdatedAt = clock_->WallNow();
  tx.LastError = SafeUpdateCode(lastError);
  return opts_.UpdateStore->SaveTransaction(tx);
}

// Marks the journal needs_attention, so the next start goes by the saved code instead of resuming
// the phase. The result is built after needsAttention, so its ProtectionState is the one set
// there.
Manager::UpdateOutcome Manager::failUpdate(UpdateRun& run, const std::string& code, bool coreActivated,
                                           bool rolledBack, Error cause) {
  const std::string safe = SafeUpdateCode(code);
  (void)saveUpdatePhase(run.Tx, "needs_attention", safe);
  needsAttention("on", safe);
  guardianapi::UpdateResult r = updateResult(run, "needs_attention");
  r.CoreActivated = coreActivated;
  r.RolledBack = rolledBack;
  return {r, Coded(safe, std::move(cause))};
}

// Leaves the journal at its last saved phase, unlike failUpdate. After a failed barrier release
// the disk still says committed or rolled_back, and the next start can finish from there.
Manager::UpdateOutcome Manager::updateAttention(UpdateRun& run, const std::string& code, bool coreActivated,
                                                bool rolledBack, Error cause) {
  needsAttention("on", code);
  guardianapi::UpdateResult r = updateResult(run, "needs_attention");
  r.CoreActivated = coreActivated;
  r.RolledBack = rolledBack;
  return {r, Coded(code, std::move(cause))};
}

// Reads the reason from the status left by the failed accept, so it must be called before
// needsAttention puts another code there. DNS reasons win over the general code given by the
// caller.
std::string Manager::acceptFailureCode(const std::string& otherwise) const {
  std::string last = Status().LastError;
  if (last == "dns_takeover_failed" || last == "dns_verification_failed") return last;
  return otherwise;
}

std::pair<base::Context, base::CancelFunc> Manager::reserveRollback(const base::Context& ctx) const {
  if (auto deadline = ctx.Deadline()) {
    auto now = std::chrono::steady_clock::now();
    auto R = std::chrono::duration_cast<base::Duration>(*deadline - now);
    if (R > base::Duration::zero()) {
      // Splits the time left so that a slow start cannot use up the rollback's share. With 60s
      // left and a cleanup timeout of 10s, r is 10s and the start gets 10 + 25 = 35s, leaving 25s.
      // With a timeout of 40s, r is capped at 30s and the start gets 45s, leaving 15s.
      base::Duration r = std::min<base::Duration>(cleanupTimeout_, R / 2);
      auto start = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(r + (R - r) / 2);
      return base::WithDeadline(ctx, start);
    }
  }
  // With no deadline, or one already past, there is nothing to divide: the start inherits ctx as
  // it is.
  return base::WithCancel(ctx);
}

// Runs with both slots held. Up to the installed barrier a failure leaves the old Core running;
// once that Core is stopped, most failures lead to rollbackUpdate. Each phase is on disk before
// the step it announces, which lets recovery tell how far things went.
Manager::UpdateOutcome Manager::updatePreparedLocked(UpdateRun& run) {
  const base::Context& ctx = run.Ctx;
  PreparedUpdate& pu = *run.Prepared;
  base::Logf("guardian_update_handover_begin to=%s handover_budget=%s", run.Req.ToVersion,
             base::FormatDuration(updateHandoverTimeout()));
  base::Time now = clock_->WallNow();
  run.Tx = state::Transaction{run.Req.TransactionID,
                              run.Req.FromVersion,
                              run.Req.ToVersion,
                              "prepared",
                              false,
                              run.Req.AssetSHA256,
                              pu.SnapshotPath(),
                              now,
                              now,
                              ""};
  // Nothing but the journal has been touched, so the status stays as it was and the old Core goes
  // on serving.
  auto abandon = [&](Error e) {
    (void)pu.Commit();
    return UpdateOutcome{updateResult(run, ""), NewUpdateError("update_journal_failed", e)};
  };
  if (Error e = opts_.UpdateStore->SaveTransaction(run.Tx)) return abandon(e);
  // Saved on its own before the install. If the Guardian stops in between, a plain "prepared"
  // would be thrown away as harmless although the barrier might be in place; the flag sends
  // recovery through recoverPreparedBarrierIntent.
  run.Tx.BarrierInstallIntent = true;
  if (Error e = opts_.UpdateStore->SaveTransaction(run.Tx)) return abandon(e);

  if (Error e = installBarrier(ctx, run.Barrier))
    return failUpdate(run, "barrier_install_failed", false, false, e);
  // The flag and the new phase go to disk in one write, so the journal does not show "prepared"
  // without the flag once the barrier is up.
  run.Tx.BarrierInstallIntent = false;
  if (Error e = saveUpdatePhase(run.Tx, "barrier_active", ""))
    return updateAttention(run, "update_journal_failed", false, false, e);
  {
    guardianapi::Status st;
    st.SchemaVersion = 1;
    st.Desired = "on";
    st.Phase = "barrier_active";
    st.ProtectionState = "blocked";
    // The old Core is still running behind the barrier at this point, so its PID and version are
    // still reported.
    st.CorePID = current_.PID;
    st.CoreVersion = run.Req.FromVersion;
    setStatus(std::move(st));
  }
  // If the stop fails, current_ is kept, since that process may still be alive, and no rollback is
  // tried because no file has changed.
  if (Error e = opts_.Runner->Stop(ctx, current_))
    return failUpdate(run, "old_core_stop_failed", false, false, e);
  current_ = {};
  runtime_ = {};
  if (opts_.Barrier->ReassertBypass(ctx, run.Barrier))
    return rollbackUpdate(ctx, run, "barrier_reassert_failed", "");
  // On disk before Activate changes any file, so a stop halfway through activation is rolled back
  // at the next start.
  if (saveUpdatePhase(run.Tx, "activating", "")) return rollbackUpdate(ctx, run, "update_journal_failed", "");
  if (pu.Activate(ctx)) return rollbackUpdate(ctx, run, "update_activate_failed", "");
  if (std::string exe = pu.CoreExecutable(); !exe.empty() && opts_.Runner->SetExecutable(exe))
    return rollbackUpdate(ctx, run, "update_activate_failed", "");

  StartedCore started;
  {
    // The shorter context covers just this start; the rollback below uses ctx and so still has the
    // reserved time.
    auto [sctx, scancel] = reserveRollback(ctx);
    started = startUpdateCore(sctx, run.Req.ToVersion);
    scancel({});
  }
  if (started.Err) {
    const UpdateError* u = base::As<UpdateError>(started.Err);
    std::string code = u ? u->Code : "new_core_start_failed";
    // A Core may still be running that cannot be accounted for. Rolling back would start the old
    // one beside it, so the update stops here for a person.
    if (code == "core_ownership_uncertain") return failUpdate(run, code, false, false, started.Err);
    return rollbackUpdate(ctx, run, code, u ? u->StartFailure : "");
  }
  if (Error e = acceptHealthy(ctx, false, started.Process, started.State)) {
    std::string code = acceptFailureCode("new_core_accept_failed");
    // The refused Core has to be gone before the old one is started. If it cannot be cleaned up,
    // it is kept as uncertain, the rollback is skipped, and both errors are returned together.
    if (Error ce = cleanupCoreAfterFailedStart(ctx, started.Process, started.State)) {
      procid::Process kept = started.Process;
      kept.Uncertain = true;
      retainUncertain(ce, kept);
      return failUpdate(run, code, false, false, base::Join(e, ce));
    }
    current_ = {};
    runtime_ = {};
    UpdateOutcome rolled = rollbackUpdate(ctx, run, code, "");
    // A rollback that worked has no error of its own, so the failed accept is reported and Update
    // returns an error. A failed start, by contrast, returns a result with CoreStartFailure.
    if (!rolled.Err) rolled.Err = Coded(code, e);
    return rolled;
  }
  coreVersion_ = run.Req.ToVersion;
  // The point after which recovery goes forward. It comes before the barrier is released, so a
  // stop in between is settled on the new version and not rolled back.
  if (Error e = saveUpdatePhase(run.Tx, "committed", ""))
    return updateAttention(run, "update_journal_failed", true, false, e);
  if (Error e = releaseBarrierToCore(ctx))
    return updateAttention(run, "barrier_remove_failed", true, false, e);
  // The journal stays committed if this fails, so the next start repeats the last steps for the
  // new version. CoreActivated is set because the new Core was accepted.
  if (Error e = setProtectedStatus("committed", current_.PID, run.Req.ToVersion, "")) {
    Error dns = failDNSActivation(ctx, "dns_verification_failed", e, started.State);
    guardianapi::UpdateResult r = updateResult(run, "needs_attention");
    r.CoreActivated = true;
    return {r, Coded("dns_verification_failed", dns)};
  }
  guardianapi::UpdateResult r = updateResult(run, "committed");
  r.CoreActivated = true;
  // Failing to close the books does not undo the update: the result says committed and activated,
  // and the error tells which cleanup step is left for the next start.
  if (Error e = finishUpdate(run.Tx, pu, "committed")) return {r, e};
  return {r, {}};
}

// Puts the old version back behind the barrier that is still up. reason stays in the journal and
// the final status, so they tell why the update failed. A failure in here is not retried: it goes
// to failUpdate, or to updateAttention once rolled_back is on disk.
Manager::UpdateOutcome Manager::rollbackUpdate(const base::Context& ctx, UpdateRun& run,
                                               const std::string& reason, const std::string& startFailure) {
  PreparedUpdate& pu = *run.Prepared;
  const std::string why = SafeUpdateCode(reason);
  if (Error e = saveUpdatePhase(run.Tx, "rolling_back", why))
    return failUpdate(run, "update_journal_failed", false, false, e);
  if (Error e = pu.Restore(ctx)) return failUpdate(run, "update_restore_failed", false, false, e);
  // The Runner may already point at the new executable. An empty path means there is no earlier
  // one to set, and the Runner is left alone.
  if (std::string prev = pu.PreviousCoreExecutable(); !prev.empty()) {
    if (Error e = opts_.Runner->SetExecutable(prev))
      return failUpdate(run, "update_restore_failed", true, false, e);
  }
  if (Error e = opts_.Barrier->ReassertBypass(ctx, run.Barrier))
    return failUpdate(run, "barrier_reassert_failed", false, false, e);
  coreVersion_ = run.Req.FromVersion;
  // Uses what is left of the handover budget, with nothing held back, since no further fallback
  // follows.
  StartedCore prev = startUpdateCore(ctx, run.Req.FromVersion);
  if (prev.Err) {
    const UpdateError* u = base::As<UpdateError>(prev.Err);
    UpdateOutcome out = failUpdate(run, "previous_core_health_failed", false, false, prev.Err);
    // This start failure is the old Core's own. The one passed in as startFailure belongs to the
    // new Core and is reported just when the rollback succeeds.
    out.Err = WithStartFailure(out.Err, u ? u->StartFailure : "");
    return out;
  }
  if (Error e = acceptHealthy(ctx, false, prev.Process, prev.State))
    return failUpdate(run, acceptFailureCode("previous_core_accept_failed"), false, false, e);
  // Saved before the barrier is released, so a stop after this line is finished through
  // recoverTerminalUpdate without restoring the files again.
  if (Error e = saveUpdatePhase(run.Tx, "rolled_back", why))
    return failUpdate(run, "update_journal_failed", false, false, e);
  if (Error e = releaseBarrierToCore(ctx))
    return updateAttention(run, "barrier_remove_failed", false, true, e);
  if (Error e = setProtectedStatus("rolled_back", current_.PID, run.Req.FromVersion, why)) {
    Error dns = failDNSActivation(ctx, "dns_verification_failed", e, prev.State);
    guardianapi::UpdateResult r = updateResult(run, "needs_attention");
    r.RolledBack = true;
    return {r, Coded("dns_verification_failed", dns)};
  }
  guardianapi::UpdateResult r = updateResult(run, "rolled_back");
  r.RolledBack = true;
  // Empty unless the new Core's failed start led here; other reasons, such as a failed activation,
  // pass an empty string.
  r.CoreStartFailure = startFailure;
  if (Error e = finishUpdate(run.Tx, pu, "rolled_back")) return {r, e};
  return {r, {}};
}

// Receipt, cleanup, journal, in that order. With the receipt on disk first, a restart before the
// journal is cleared sees that a committed or rolled_back transaction has ended and repeats just
// the cleanup. Clearing the journal earlier would leave the prepared files with no record leading
// to them.
Error Manager::finishUpdate(const state::Transaction& tx, PreparedUpdate& prepared,
                            const std::string& outcome) {
  if (outcome == "rolled_back" && opts_.Reporter)
    opts_.Reporter->Record("update:rolled_back", Reporter::Failure{"rolled_back", tx.Phase, tx.LastError});
  // The time is taken now, after the last phase was saved, which is what MatchingTerminalReceipt
  // expects when it compares it with UpdatedAt.
  state::Receipt receipt{tx.ID, tx.FromVersion, tx.ToVersion, tx.AssetDigest, outcome, clock_->WallNow()};
  if (Error e = opts_.UpdateStore->SaveReceipt(receipt)) return NewUpdateError("update_receipt_failed", e);
  if (Error e = prepared.Commit()) return NewUpdateError("update_cleanup_failed", e);
  if (Error e = opts_.UpdateStore->ClearTransaction())
    return NewUpdateError("update_journal_cleanup_failed", e);
  return {};
}

}  // namespace qv::manager
