// Settling, at Guardian start, an update transaction an earlier Guardian left in the
// journal: finish or undo what the journal says was done behind the barrier and close it
// with a receipt, or leave the Guardian needing a person. Without an update hook the
// journal is not opened at all.
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "base/format.h"
#include "base/log.h"
#include "guardian/manager/manager.h"
#include "install/runtimedir/runtimedir.h"

namespace qv::manager {

using base::Error;
using base::Errorf;

// Passed by reference through the settling steps: saving a phase changes Tx for the steps after
// it, and a barrier reduced to block-only is also the one later given to ReassertBypass.
struct Manager::Settle {
  state::Transaction Tx;
  std::shared_ptr<PreparedUpdate> Prepared;
  barrier::BarrierContext Barrier;  // from Recover, then as installed
};

namespace {

Error Coded(const std::string& code, Error cause = {}) {
  return Error(std::make_shared<UpdateError>(code, std::move(cause)));
}

bool Matches(const std::string& s, const char* pattern) {
  return std::regex_match(s, std::regex(pattern));
}

bool ValidDigest(const std::string& s) {
  return Matches(s, "^[0-9a-f]{64}$");
}

// Whether a journal can be acted on at all.
bool ValidPersistedUpdate(const state::Transaction& tx, const state::Paths& paths) {
  // The ID must begin with a letter or digit and hold no slash, so it can be joined to a directory
  // without leaving it, and the snapshot path must be exactly the one built from it. Equal times
  // are valid, because a new transaction starts with StartedAt and UpdatedAt the same.
  return Matches(tx.ID, "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$") &&
         Matches(tx.FromVersion, "^[A-Za-z0-9][A-Za-z0-9._+\\-]{0,127}$") &&
         Matches(tx.ToVersion, "^[A-Za-z0-9][A-Za-z0-9._+\\-]{0,127}$") && ValidDigest(tx.AssetDigest) &&
         tx.SnapshotPath == paths.Snapshots + "/" + tx.ID && !base::IsZero(tx.StartedAt) &&
         !base::IsZero(tx.UpdatedAt) && tx.UpdatedAt >= tx.StartedAt &&
         (tx.LastError.empty() || SafeUpdateCode(tx.LastError) == tx.LastError);
}

// A receipt of this very transaction, written when it ended as its phase says.
bool MatchingTerminalReceipt(state::Store& store, const state::Transaction& tx) {
  // A receipt that is unreadable or absent counts as no match. CompletedAt may not precede
  // UpdatedAt, since finishUpdate writes the receipt after the last phase was saved; an older
  // receipt therefore does not vouch for this journal.
  if (tx.Phase != "committed" && tx.Phase != "rolled_back") return false;
  auto r = store.LoadReceipt();
  if (!r.ok() || !*r) return false;
  const state::Receipt& rc = **r;
  return rc.TransactionID == tx.ID && rc.FromVersion == tx.FromVersion && rc.ToVersion == tx.ToVersion &&
         rc.AssetDigest == tx.AssetDigest && rc.Outcome == tx.Phase && rc.CompletedAt >= tx.UpdatedAt;
}

bool StagingGone(const state::Transaction& tx, const state::Paths& paths) {
  // The ID is tested again before it is joined to the path. Just ENOENT proves absence: a
  // permission error returns false, as the directory may still be there.
  if (tx.ID.empty() || tx.ID.find('/') != std::string::npos || tx.ID == "." || tx.ID == "..") return false;
  struct stat st {};
  return ::lstat((paths.Staging + "/" + tx.ID).c_str(), &st) != 0 && errno == ENOENT;
}

barrier::BarrierContext BlockOnlyKeeping(barrier::BarrierContext bc) {
  bc.ServerBypass.clear();
  bc.BlockIPv6 = true;
  bc.BlockOnly = true;
  return bc;
}

}  // namespace

// A plan that fails the check is reduced to block-only instead of being refused, so a journal with
// a poor gateway or bypass still ends behind a barrier. The change is made in the caller's bc. The
// "blocked" status is published after the install has succeeded.
Error Manager::installRecoveryBarrier(const base::Context& ctx, barrier::BarrierContext& bc) {
  if (barrier::CheckBarrierPlan(bc)) bc = BlockOnlyKeeping(bc);
  if (Error e = installBarrier(ctx, bc)) {
    needsAttention("on", "barrier_install_failed");
    return Coded("barrier_install_failed", e);
  }
  guardianapi::Status s;
  s.SchemaVersion = 1;
  s.Desired = "on";
  s.Phase = "barrier_active";
  s.ProtectionState = "blocked";
  setStatus(std::move(s));
  return {};
}

// For leftovers that could not be cleared away. The barrier goes in first, because
// installRecoveryBarrier sets its own status and needsAttention must have the last word. If the
// install fails, its error is returned in place of code.
Error Manager::failCleanupOnlyRecovery(const base::Context& ctx, barrier::BarrierContext bc,
                                       const std::string& code) {
  if (Error e = installRecoveryBarrier(ctx, bc)) return e;
  needsAttention("on", code);
  return Coded(code);
}

// The result of the journal write is dropped so that the caller gets the failure that led here.
// Even when the write fails, tx in memory now says needs_attention.
Error Manager::failRecoveredUpdate(state::Transaction& tx, const std::string& code, Error cause) {
  const std::string safe = SafeUpdateCode(code);
  (void)saveUpdatePhase(tx, "needs_attention", safe);
  needsAttention("on", safe);
  return Coded(safe, std::move(cause));
}

// Without a context from Recover the hook is asked for one, and if that fails the Manager's own
// barrierContext_ is used. A failed install is just logged here: the returned error stays
// update_journal_malformed, and the journal is left as it was.
Error Manager::failMalformedUpdateRecovery(const base::Context& ctx,
                                           const barrier::BarrierContext* fromRecover) {
  barrier::BarrierContext bc;
  if (fromRecover) {
    bc = *fromRecover;
  } else {
    auto [hooked, err] =
        opts_.UpdatePreparer->RecoveryBarrierContext(ctx, opts_.UpdateStore->GuardianPaths());
    bc = WithTodaysGateway(ctx, err ? barrierContext_ : hooked);
  }
  if (barrier::CheckBarrierPlan(bc)) bc = BlockOnlyKeeping(bc);
  if (Error e = installBarrier(ctx, bc)) base::Logf("guardian_update_recovery_barrier_failed err=%v", e);
  needsAttention("on", "update_journal_malformed");
  return Coded("update_journal_malformed");
}

Error Manager::clearReceiptBackedTransaction(const base::Context& ctx, const state::Transaction& tx,
                                             const barrier::BarrierContext& bc) {
  if (Error e = opts_.UpdateStore->ClearTransaction()) {
    base::Logf("guardian_update_journal_clear_failed transaction=%s err=%v", tx.ID, e);
    return failCleanupOnlyRecovery(ctx, bc, "update_journal_cleanup_failed");
  }
  // The version follows the way the transaction ended: for 1.0 to 1.1, committed gives 1.1 and
  // rolled_back gives 1.0. It is set after the journal is gone, so a failed clear leaves
  // coreVersion_ alone.
  coreVersion_ = tx.Phase == "committed" ? tx.ToVersion : tx.FromVersion;
  return {};
}

// Runs with the mutation slot held by recoverLocked, before the desired state is read. Success
// means that no transaction is left to settle and the normal start may go on; an error stops that
// start. An unreadable journal is handled like a malformed one, not like an absent one.
Error Manager::recoverUpdateLocked(const base::Context& ctx) {
  if (!opts_.UpdateStore || !opts_.UpdatePreparer) return {};
  const state::Paths paths = opts_.UpdateStore->GuardianPaths();
  auto loaded = opts_.UpdateStore->LoadTransaction();
  if (!loaded.ok()) {
    base::Logf("guardian_update_journal_unreadable err=%v", loaded.error());
    return failMalformedUpdateRecovery(ctx, nullptr);
  }
  if (!*loaded) return {};
  Settle s;
  s.Tx = **loaded;
  if (!ValidPersistedUpdate(s.Tx, paths)) return failMalformedUpdateRecovery(ctx, nullptr);
  const bool backed = MatchingTerminalReceipt(*opts_.UpdateStore, s.Tx);
  UpdatePreparer::Recovered rec = opts_.UpdatePreparer->Recover(ctx, s.Tx, paths);
  // A result without an error but also without an update is turned into an error, so that
  // s.Prepared can be used without a null test wherever rec.Err is empty.
  if (!rec.Err && !rec.Update) rec.Err = base::New("no prepared update recovered");
  s.Prepared = rec.Update;
  s.Barrier = WithTodaysGateway(ctx, rec.Barrier);
  // The earlier Guardian stopped between writing the receipt and clearing the journal, so just the
  // cleanup is left. Commit may then run a second time. If Recover fails but the staging directory
  // no longer exists, Commit is skipped and the journal is cleared on the strength of the receipt.
  if (backed) {
    if (!rec.Err) {
      if (s.Prepared->Commit()) return failCleanupOnlyRecovery(ctx, s.Barrier, "update_cleanup_failed");
      return clearReceiptBackedTransaction(ctx, s.Tx, s.Barrier);
    }
    if (StagingGone(s.Tx, paths)) return clearReceiptBackedTransaction(ctx, s.Tx, s.Barrier);
  }
  if (rec.Err) {
    barrier::BarrierContext bc = s.Barrier;
    // With no gateway from Recover or discovery, the hook is asked. Its error can be ignored
    // because installRecoveryBarrier tests the context and falls back to block-only if the plan
    // does not hold.
    if (bc.Gateway.empty()) {
      auto [hooked, err] = opts_.UpdatePreparer->RecoveryBarrierContext(ctx, paths);
      (void)err;
      bc = WithTodaysGateway(ctx, hooked);
    }
    if (Error e = installRecoveryBarrier(ctx, bc)) return e;
    needsAttention("on", "update_recovery_metadata_failed");
    return Coded("update_recovery_metadata_failed", rec.Err);
  }
  return settleUpdatePhase(ctx, s);
}

Error Manager::settleUpdatePhase(const base::Context& ctx, Settle& s) {
  // A reference into the journal record, so a later saveUpdatePhase changes what it reads. The
  // tests below all come before any save.
  const std::string& phase = s.Tx.Phase;
  if (phase == "prepared" && s.Tx.BarrierInstallIntent) return recoverPreparedBarrierIntent(ctx, s);
  // Without the intent flag the transaction ended before the barrier, the Core or the binary was
  // touched. The prepared files and the journal are dropped, and no barrier is needed unless that
  // cleanup fails.
  if (phase == "prepared") {
    if (s.Prepared->Commit()) return failCleanupOnlyRecovery(ctx, s.Barrier, "update_cleanup_failed");
    if (opts_.UpdateStore->ClearTransaction())
      return failCleanupOnlyRecovery(ctx, s.Barrier, "update_journal_cleanup_failed");
    coreVersion_ = s.Tx.FromVersion;
    return {};
  }
  if (phase == "needs_attention") return recoverUpdateNeedingAttention(ctx, s);
  const bool committed = phase == "committed";
  const bool inFlight = phase == "barrier_active" || phase == "activating" || phase == "rolling_back";
  if (!committed && !inFlight && phase != "rolled_back") return failMalformedUpdateRecovery(ctx, &s.Barrier);
  // Unlike failRecoveredUpdate, this leaves the journal's phase as it is, so the next start takes
  // the same road again instead of finding needs_attention.
  auto attention = [&](const std::string& code, Error cause = {}) {
    needsAttention("on", code);
    return Coded(code, std::move(cause));
  };
  if (Error e = installRecoveryBarrier(ctx, s.Barrier)) return e;
  if (Error e = opts_.Barrier->ReassertBypass(ctx, s.Barrier)) return attention("barrier_reassert_failed", e);
  // Returns ahead of the protocol test, which concerns the new version; a rolled-back transaction
  // runs the old one.
  if (phase == "rolled_back") return recoverTerminalUpdate(ctx, s, s.Tx.FromVersion);
  if (s.Prepared->RequiredGuardianProtocol() > guardianProtocol_)
    return attention("guardian_protocol_unsupported");
  // The three in-flight phases all go back to the old version, even if the new Core was already
  // running when the Guardian stopped. Just a saved "committed" leads forward.
  return committed ? recoverCommittedUpdate(ctx, s) : recoverUpdateRollback(ctx, s);
}

Manager::StartedCore Manager::adoptOrStartRecoveredCore(const base::Context& ctx,
                                                        const std::string& version) {
  auto existing = opts_.Runner->Existing(ctx);
  // A failed lookup is not read as "no Core running": starting another then could leave two of
  // them. A PID of zero or less does mean none, and one is started.
  if (!existing.ok()) return {{}, {}, existing.error()};
  if (existing->PID <= 0) return startUpdateCore(ctx, version);
  procid::Process p = *existing;
  if (Error e = opts_.Runner->Verify(p)) return {{}, {}, e};
  StartedCore h = waitHealthyFor(ctx, p, version);
  if (h.Err) return {{}, {}, Coded("recovered_core_health_failed", h.Err)};
  return h;
}

// The journal says the barrier was about to be installed, not whether it was, so it is installed
// again. The old Core had not been told to stop at that point, so one that is still running is
// adopted instead of restarted, and no files need restoring.
Error Manager::recoverPreparedBarrierIntent(const base::Context& ctx, Settle& s) {
  if (Error e = installRecoveryBarrier(ctx, s.Barrier)) return e;
  if (Error e = opts_.Barrier->ReassertBypass(ctx, s.Barrier))
    return failRecoveredUpdate(s.Tx, "barrier_reassert_failed", e);
  StartedCore core = adoptOrStartRecoveredCore(ctx, s.Tx.FromVersion);
  if (core.Err) return failRecoveredUpdate(s.Tx, "previous_core_health_failed", core.Err);
  if (Error e = acceptHealthy(ctx, false, core.Process, core.State))
    return failRecoveredUpdate(s.Tx, acceptFailureCode("previous_core_accept_failed"), e);
  coreVersion_ = s.Tx.FromVersion;
  // Cleared before the save, so the flag and the final phase reach the journal in one write.
  // Saving rolled_back before the barrier is released means that a stop in between is picked up by
  // the rolled_back branch.
  s.Tx.BarrierInstallIntent = false;
  if (Error e = saveUpdatePhase(s.Tx, "rolled_back", "barrier_install_recovered"))
    return failRecoveredUpdate(s.Tx, "update_journal_failed", e);
  if (Error e = releaseBarrierToCore(ctx)) {
    needsAttention("on", "barrier_remove_failed");
    return Coded("barrier_remove_failed", e);
  }
  if (Error e =
          setProtectedStatus("rolled_back", current_.PID, s.Tx.FromVersion, "barrier_install_recovered"))
    return Coded("dns_verification_failed", failDNSActivation(ctx, "dns_verification_failed", e, core.State));
  return finishUpdate(s.Tx, *s.Prepared, "rolled_back");
}

Error Manager::recoverCommittedUpdate(const base::Context& ctx, Settle& s) {
  // A restarted Guardian cannot rely on what the earlier one set up, so the runtime switch and the
  // Runner's executable are applied again. Both must precede recoverTerminalUpdate, which may
  // start a Core from them. An absent target or an empty path leaves the setting alone.
  PreparedUpdate::RuntimeTarget target = s.Prepared->RuntimeCurrentTarget();
  if (target.Present) {
    if (Error e = runtimedir::SwitchCurrent(target.Root, target.Version))
      return failRecoveredUpdate(s.Tx, "update_runtime_switch_failed", e);
  }
  if (std::string exe = s.Prepared->CoreExecutable(); !exe.empty()) {
    if (Error e = opts_.Runner->SetExecutable(exe))
      return failRecoveredUpdate(s.Tx, "update_activate_failed", e);
  }
  return recoverTerminalUpdate(ctx, s, s.Tx.ToVersion);
}

// Serves both endings: version is ToVersion for committed and FromVersion for rolled_back, and the
// phase already in the journal becomes the status and the receipt's outcome. No phase is saved on
// success. A failed barrier release or status check keeps the journal in its final phase, so the
// next start comes back here.
Error Manager::recoverTerminalUpdate(const base::Context& ctx, Settle& s, const std::string& version) {
  StartedCore core = adoptOrStartRecoveredCore(ctx, version);
  if (core.Err) return failRecoveredUpdate(s.Tx, "recovered_core_health_failed", core.Err);
  if (Error e = acceptHealthy(ctx, false, core.Process, core.State))
    return failRecoveredUpdate(s.Tx, acceptFailureCode("recovered_core_accept_failed"), e);
  coreVersion_ = version;
  if (Error e = releaseBarrierToCore(ctx)) {
    needsAttention("on", "barrier_remove_failed");
    return Coded("barrier_remove_failed", e);
  }
  if (Error e = setProtectedStatus(s.Tx.Phase, current_.PID, version, s.Tx.LastError))
    return Coded("dns_verification_failed", failDNSActivation(ctx, "dns_verification_failed", e, core.State));
  return finishUpdate(s.Tx, *s.Prepared, s.Tx.Phase);
}

Error Manager::recoverUpdateRollback(const base::Context& ctx, Settle& s) {
  auto existing = opts_.Runner->Existing(ctx);
  if (!existing.ok()) return failRecoveredUpdate(s.Tx, "core_state_read_failed", existing.error());
  if (existing->PID > 0) {
    // The identity is verified before the stop, so that a process which is not the expected Core
    // is left running and reported instead.
    if (Error e = opts_.Runner->Verify(*existing))
      return failRecoveredUpdate(s.Tx, "core_identity_unverified", e);
    if (Error e = opts_.Runner->Stop(ctx, *existing)) return failRecoveredUpdate(s.Tx, "core_stop_failed", e);
  }
  // Saved before Restore touches anything: a stop halfway through leads back here at the next
  // start, and Restore then runs again.
  if (Error e = saveUpdatePhase(s.Tx, "rolling_back", "update_recovered"))
    return failRecoveredUpdate(s.Tx, "update_journal_failed", e);
  if (Error e = s.Prepared->Restore(ctx)) return failRecoveredUpdate(s.Tx, "update_restore_failed", e);
  if (std::string prev = s.Prepared->PreviousCoreExecutable(); !prev.empty()) {
    if (Error e = opts_.Runner->SetExecutable(prev))
      return failRecoveredUpdate(s.Tx, "update_restore_failed", e);
  }
  if (Error e = opts_.Barrier->ReassertBypass(ctx, s.Barrier))
    return failRecoveredUpdate(s.Tx, "barrier_reassert_failed", e);
  coreVersion_ = s.Tx.FromVersion;
  // Started and not adopted, since any Core found above has been stopped and may have been the new
  // version.
  StartedCore core = startUpdateCore(ctx, s.Tx.FromVersion);
  if (core.Err) return failRecoveredUpdate(s.Tx, "previous_core_health_failed", core.Err);
  if (Error e = acceptHealthy(ctx, false, core.Process, core.State))
    return failRecoveredUpdate(s.Tx, acceptFailureCode("previous_core_accept_failed"), e);
  if (Error e = saveUpdatePhase(s.Tx, "rolled_back", "update_recovered"))
    return failRecoveredUpdate(s.Tx, "update_journal_failed", e);
  if (Error e = releaseBarrierToCore(ctx)) {
    needsAttention("on", "barrier_remove_failed");
    return Coded("barrier_remove_failed", e);
  }
  if (Error e = setProtectedStatus("rolled_back", current_.PID, s.Tx.FromVersion, "update_recovered"))
    return Coded("dns_verification_failed", failDNSActivation(ctx, "dns_verification_failed", e, core.State));
  return finishUpdate(s.Tx, *s.Prepared, "rolled_back");
}

Error Manager::recoverUpdateNeedingAttention(const base::Context& ctx, Settle& s) {
  const std::string code = SafeUpdateCode(s.Tx.LastError);
  // Live rollback sets these two codes after Restore has succeeded, so the old version is back in
  // place and just the Core failed. The untouched pair comes from before Activate. Other codes,
  // such as core_stop_failed or dns_takeover_failed, do not settle by themselves.
  const bool restored = code == "previous_core_accept_failed" || code == "previous_core_health_failed";
  const bool untouched = code == "old_core_stop_failed" || code == "barrier_install_failed";
  if (restored || untouched) {
    // The journal still says needs_attention while the receipt is written, so that receipt does
    // not match as a terminal one. If the clear fails, the next start comes through this branch
    // again.
    if (finishUpdate(s.Tx, *s.Prepared, "rolled_back"))
      return failCleanupOnlyRecovery(ctx, s.Barrier, "update_journal_cleanup_failed");
    if (restored) {
      coreVersion_ = s.Tx.FromVersion;
      base::Logf(
          "guardian_update_attention_settled transaction=%s from=%s to=%s last_error=%s (the old version was "
          "already restored; the journal is closed as rolled back)",
          s.Tx.ID, s.Tx.FromVersion, s.Tx.ToVersion, code);
    } else {
      base::Logf(
          "guardian_update_attention_settled transaction=%s from=%s to=%s last_error=%s core_version=%s (the "
          "update failed before it touched the binary; the journal is closed as rolled back)",
          s.Tx.ID, s.Tx.FromVersion, s.Tx.ToVersion, code, coreVersion_);
    }
    return {};
  }
  // With protection off no barrier is raised, as nothing should be blocked. A desired state that
  // cannot be read is treated as on.
  auto desired = opts_.Store->LoadDesired();
  if (desired.ok() && *desired == "off") {
    needsAttention("off", code);
  } else {
    if (Error e = installRecoveryBarrier(ctx, s.Barrier)) return e;
    needsAttention("on", code);
  }
  // Wrapped so that recoverLocked recognises it with base::Is and sets updateAttentionBlocked_ in
  // place of recoveryBlocked_.
  return Errorf("%w: last_error=%s", ErrUpdateNeedsAttention, code);
}

}  // namespace qv::manager
