#pragma once
// The Manager: the Guardian's single owner of the intent, the Core child, the barrier, the
// DNS hand-over and the lifecycle part of the status. Every state change holds the
// mutation slot (one at a time); the status is a value that readers copy.
//
// Locks: statusMu_ (status and reconcile report), recoveryMu_ (recovery admission) and the
// hold observer's mutex are never held while another of them is taken.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/coreapi/coreapi.h"
#include "guardian/barrier/barrier.h"
#include "guardian/corerunner/runner.h"
#include "guardian/guardianapi/types.h"
#include "guardian/health/health.h"
#include "guardian/hooks/hooks.h"
#include "guardian/servermove/servermove.h"
#include "guardian/state/store.h"
#include "guardian/timing/clock.h"

namespace qv::manager {

inline const base::Error ErrGuardianBusy =
    base::NewCoded("guardian_busy", "guardian is busy with another operation");
inline const base::Error ErrStartupRecoveryIncomplete =
    base::NewCoded("recovery_incomplete", "guardian startup recovery incomplete");
inline const base::Error ErrUpdateNeedsAttention =
    base::NewCoded("update_needs_attention", "update_needs_attention");

// The failure reporter's side the Manager uses; may be absent. Both calls come while the
// mutation slot is held, so neither may wait for the report to be gathered.
class Reporter {
 public:
  struct Failure {
    std::string Code, Stage, ErrorCode;
  };
  virtual ~Reporter() = default;
  virtual void Transition(const std::string& state, const std::string& code) = 0;
  virtual void Record(const std::string& signature, const Failure& failure) = 0;
};

// One fleet server's part of a manifest issue: the store's count, the push code (empty on full
// success) and the members whose manifest it did not get.
struct FleetPushOutcome {
  std::string Server;
  int64_t Pushed = 0;
  std::string Err;
  std::vector<std::string> Missing;
};

inline const base::Error ErrNoFleet = base::New("no fleet on this machine");

// The fleet's manifest issuer, which the daemon builds and hands over.
class FleetIssuer {
 public:
  virtual ~FleetIssuer() = default;
  // An issue now; fails at once while another issue or retry runs.
  virtual base::Result<std::vector<FleetPushOutcome>> TryIssue(const base::Context& ctx) = 0;
  // Asks for an issue soon, never waiting; a request already waiting absorbs it.
  virtual void IssueSoon() = 0;
};

using corerunner::CoreScanner;

using GatewayProvider = std::function<base::Result<std::string>(const base::Context&)>;

// The older stand-alone Core service that a migration takes protection over from. An empty
// operation has the platform's default (the daemon supplies them).
struct LegacyCoreLifecycle {
  std::function<base::Result<bool>(const base::Context&)> Present;
  std::function<base::Error(const base::Context&)> Stop;
  std::function<base::Error()> Remove;
};

// The transport the configuration names, read afresh at each ask.
struct ConfiguredTransportRecord {
  std::string Host;           // the server link's host, trimmed
  std::string Digest;         // the server link together with the UDP transport link it runs
  std::string PrimaryDigest;  // the server link alone
  // The pending server address move, when it names this server and Digest: a Core still on
  // the transport from before the move is the tunnel watch's to bring over, not stale.
  std::optional<servermove::ServerAddressMove> PendingMove;
};

// The error of every update step: its code (a safe code), the cause and, after a failed
// start of a Core, the Core's start-failure code. Its text is the code, or "code: cause".
struct UpdateError : base::ErrorRep {
  std::string Code;
  std::string StartFailure;
  UpdateError(std::string code, base::Error cause, std::string startFailure = {});
};
// An UpdateError of the code (and cause).
base::Error NewUpdateError(const std::string& code, base::Error cause = {});
// The error with its UpdateError's start failure set; err unchanged when the code is empty
// or err holds no UpdateError.
base::Error WithStartFailure(const base::Error& err, const std::string& code);
// A code fit for the journal, the status or a report: "^[a-z][a-z0-9_.-]{0,127}$" kept,
// empty kept, anything else "update_failed".
std::string SafeUpdateCode(const std::string& code);

// Whether a file or folder of the update's staging is protected as the Guardian's own: no
// group or other permission bits and owned by the Guardian's user. This platform's owner
// lookup answers only administrators (0) or anyone else (65534) while the Guardian has no
// numeric user id, so the shipped check never passes; a test supplies one that can.
using UpdateProtectionCheck = std::function<bool(const std::string& path, const struct stat& st)>;
bool GuardianOwnsUpdatePath(const std::string& path, const struct stat& st);

// The package of the request, read from the transaction's staging folder and verified: the
// path stays inside Staging/<transaction_id>, no element is a link, every one is protected,
// the file is a regular one of at most 128 MiB whose SHA-256 is asset_sha256. Refusals are
// UpdateErrors: "update_package_path_invalid", "update_package_read_failed",
// "update_package_digest_mismatch".
base::Result<std::string> ReadVerifiedUpdatePackage(const guardianapi::UpdateRequest& req, const state::Paths& paths,
                                                    const UpdateProtectionCheck& isProtected = GuardianOwnsUpdatePath);

// An update package the hook has turned into something the transaction can switch to and
// back from. The transaction calls Commit exactly once, when it ends or is abandoned.
class PreparedUpdate {
 public:
  virtual ~PreparedUpdate() = default;
  // Switches the installed files to the new version.
  virtual base::Error Activate(const base::Context& ctx) = 0;
  // Keeps the barrier context with the prepared update, so that a restarted Guardian can
  // rebuild it.
  virtual base::Error BindBarrierContext(const barrier::BarrierContext& bc) = 0;
  // Closes the prepared update and drops its staged material.
  virtual base::Error Commit() = 0;
  // The new Core's executable, or empty to keep the runner's.
  virtual std::string CoreExecutable() = 0;
  // The previous Core's executable, or empty.
  virtual std::string PreviousCoreExecutable() = 0;
  // The lowest Guardian protocol that can drive this update.
  virtual int RequiredGuardianProtocol() = 0;
  // Puts the previous version's files back.
  virtual base::Error Restore(const base::Context& ctx) = 0;
  // Where the previous version is kept: Snapshots/<transaction_id>.
  virtual std::string SnapshotPath() = 0;
  // The versioned layout's version to make current when a committed update is settled at
  // start-up; Present false: none.
  struct RuntimeTarget {
    std::string Root, Version;
    bool Present = false;
  };
  virtual RuntimeTarget RuntimeCurrentTarget() { return {}; }
};

// The hook that prepares a verified update package. No part of this edition supplies one,
// so the update route refuses with "update_unavailable"; with one, the Manager runs the
// whole transaction and settles its journal at start-up.
class UpdatePreparer {
 public:
  virtual ~UpdatePreparer() = default;
  virtual base::Result<std::shared_ptr<PreparedUpdate>> Prepare(const base::Context& ctx,
                                                                const guardianapi::UpdateRequest& req,
                                                                const std::string& package,
                                                                const state::Paths& paths) = 0;
  // The prepared update and barrier context a journal names, rebuilt at start-up.
  struct Recovered {
    std::shared_ptr<PreparedUpdate> Update;
    barrier::BarrierContext Barrier;
    base::Error Err;
  };
  virtual Recovered Recover(const base::Context& ctx, const state::Transaction& tx,
                            const state::Paths& paths) = 0;
  // The barrier context to block with when the journal cannot be used; the context is used
  // even when an error comes with it.
  virtual std::pair<barrier::BarrierContext, base::Error> RecoveryBarrierContext(
      const base::Context& ctx, const state::Paths& paths) = 0;
};

struct ManagerOptions {
  std::shared_ptr<manager::Reporter> Reporter;
  std::shared_ptr<state::DesiredStore> Store;
  std::shared_ptr<corerunner::CoreRunner> Runner;
  std::shared_ptr<CoreScanner> Scanner;  // absent: absence can never be proven
  std::shared_ptr<health::HealthGate> Health;
  std::shared_ptr<barrier::Barrier> Barrier;
  std::shared_ptr<hooks::DNSManager> DNS;
  barrier::BarrierContext BarrierContext;
  manager::GatewayProvider GatewayProvider;  // absent: the barrier context's gateway
  std::function<void()> ClearCoreResidue;
  std::string CoreVersion;
  base::Duration RestartTimeout{0};  // <= 0: 25 s
  base::Duration CleanupTimeout{0};  // <= 0: 25 s
  int GuardianProtocol = 0;          // <= 0: 1
  bool AdoptAcrossVersions = false;
  std::function<std::pair<std::vector<std::string>, bool>(const base::Context&)> ConfiguredServerBypass;
  // Absent, or not ok: an adopted Core's links are never called stale.
  std::function<std::pair<ConfiguredTransportRecord, bool>()> ConfiguredTransport;
  hooks::RouterModeHook RouterModeHook;
  std::function<base::Error()> ReleaseRouterGuard;
  std::shared_ptr<timing::Clock> Clock;
  // The store's migration of the legacy upgrade intent; absent when it has none.
  std::function<state::Store::Migration(base::Time)> MigrateLegacyUpgradeIntent;
  // Whether a barrier floor is in place, whoever installed it (a Guardian that died holding
  // it leaves it behind); absent: never asked.
  std::function<base::Result<bool>()> BarrierFloorPresent;
  // Absent: migrations are refused.
  std::shared_ptr<LegacyCoreLifecycle> Legacy;
  // The update journal's store (its Paths name staging and snapshots) and the update hook;
  // either absent: updates are unavailable.
  std::shared_ptr<state::Store> UpdateStore;
  std::shared_ptr<manager::UpdatePreparer> UpdatePreparer;
};

struct BarrierOwnership {
  barrier::BarrierProof Proof = barrier::BarrierProof::None;
  uint64_t Credential = 0;
  barrier::BarrierContext Context;
};

struct Proof {
  bool Proven = false;
  std::string Code;
};

struct CoreMeasurement {
  bool Measured = false;
  int Cores = 0;
  std::string Reason;
};

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> NewManager(ManagerOptions opts);
  ~Manager();

  // A copy of the lifecycle status, with the last reconcile round attached.
  guardianapi::Status Status() const;

  // The mutation slot. AcquireMutation fails with ErrGuardianBusy (and ctx's error) when
  // ctx ends first or has already ended; the holder calls ReleaseMutation on every path.
  base::Error AcquireMutation(const base::Context& ctx);
  void ReleaseMutation();
  // Holds the slot for a scope.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(Manager* m) : m_(m) {}
    Slot(Slot&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        reset();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Slot() { reset(); }
    void reset() {
      if (m_) std::exchange(m_, nullptr)->ReleaseMutation();
    }

   private:
    Manager* m_ = nullptr;
  };
  base::Result<Slot> HoldMutation(const base::Context& ctx);

  void WakeReconcile();
  // Takes the pending wake, if any (the reconcile loop's side).
  bool TakeReconcileWake();
  void RecordReconcileRound(const std::vector<std::string>& actions, const std::string& held,
                            const std::vector<std::string>& unobservable, bool measured, int cores,
                            const std::string& reason,
                            const std::optional<guardianapi::ReconcileExecution>& executed,
                            int64_t unchangedRounds);

  // ---- recovery admission ----
  struct Admission {
    base::Context Ctx;
    std::function<void()> Done;
    bool Admitted = false;
  };
  void BeginRecoveryShutdown();
  base::Error WaitForRecoveries(const base::Context& ctx);

  // ---- ownership proof and latch ----
  CoreMeasurement MeasureRunningCores();
  procid::Process CurrentCore() const { return current_; }

  // ---- DNS hand-over ----
  base::Error EnsureDNSManaged(const base::Context& ctx, const coreapi::RuntimeState& rt);
  base::Error ReconcileManageDNS(const base::Context& ctx);
  base::Error RestoreDNS(const base::Context& ctx);

  // ---- lifecycle ----
  // Protection on: adopt a running Core or start one; reports protected only after
  // identity, health and DNS have passed.
  base::Error Up(const base::Context& ctx);
  // Protection off behind the barrier. maintenanceStop leaves the desired state and the
  // hold alone and never restarts the Core.
  base::Error Down(const base::Context& ctx, bool maintenanceStop = false);
  // Protection moves from the older Core service to the Guardian behind the barrier; the
  // request was validated by the caller (canonical gateway and prefixes).
  base::Error Migrate(const base::Context& ctx, const std::string& gateway,
                      const std::vector<std::string>& bypass);
  enum class UpOrigin { UserRequest = 1, StartupRecovery = 2 };
  // Startup recovery: until a recovery clears the block, up, down and migrate are refused.
  void BeginStartupRecovery();
  base::Error RunStartupRecovery(const base::Context& ctx);
  void AbortStartupRecovery();
  base::Error Recover(const base::Context& ctx);
  bool RecoveryBlocked() const { return recoveryBlocked_; }
  int StartCoreAttempts() const { return startCoreAttempts_.load(); }
  void ResetStartCoreAttempts() { startCoreAttempts_.store(0); }
  // Counts a start the reconcile loop attempts, at the given time (ns since the epoch).
  void NoteStartCoreAttempt(int64_t atNanos) {
    startCoreAttempts_.fetch_add(1);
    lastStartCoreAttempt_.store(atNanos);
  }
  int64_t LastStartCoreAttempt() const { return lastStartCoreAttempt_.load(); }
  bool UpdateAttentionBlocked() const { return updateAttentionBlocked_; }
  // The Core scan the reconcile loop consults before a start; none when it has none.
  CoreScanner* Scanner() const { return opts_.Scanner.get(); }
  // Removes the Guardian's barrier floor whatever this Manager recorded (the reconcile
  // loop's cure for a floor left while protection is off).
  base::Error ClearOrphanBarrier(const base::Context& ctx);

  // ---- the start road (holder of the slot) ----
  struct StartResult {
    coreapi::RuntimeState State;
    base::Error Err;
  };
  StartResult StartCoreLockedWithBarrierRelease(const base::Context& ctx, bool release);
  coreapi::RuntimeState CoreRuntime() const { return runtime_; }

  // ---- settings ----
  // The Core restart after a settings change: "now" (restarted behind the barrier),
  // "deferred" (the slot stayed busy, protection is not whole, or the barrier could not be
  // prepared) or "next_start" (no Core runs); an error when the restart failed. Runs inside
  // the path-recovery fence, when one is set.
  base::Result<std::string> RestartCoreForSettings(const base::Context& ctx);
  // The fence of path recovery around this Manager's transitions (begin's flag: requeue any
  // interrupted recovery), and the retirement of a finished recovery after a successful up
  // or down. Set once, before the Manager serves (before BeginStartupRecovery).
  void SetPathRecoveryFence(std::function<void(bool)> begin, std::function<void()> end,
                            std::function<void()> retireCompleted = nullptr);

  // ---- the fleet ----
  // Set once, before the Manager serves; none: this Guardian issues no manifests.
  void SetFleet(std::shared_ptr<FleetIssuer> issuer) { fleet_ = std::move(issuer); }
  // The issuer's TryIssue, or ErrNoFleet without one.
  base::Result<std::vector<FleetPushOutcome>> IssueFleet(const base::Context& ctx);
  void FleetIssueSoon();

  // ---- intent ----
  base::Result<state::IntentSnapshot> LoadIntentSnapshot(base::Time now);

  base::Duration RestartTimeout() const { return restartTimeout_; }

  // ---- updates ----
  // The update route's transaction: the path-recovery fence, the update slot, then the
  // mutation slot; refused while startup recovery is incomplete or an earlier update needs
  // attention; "update_unavailable" without an update hook (always, in this edition).
  base::Result<guardianapi::UpdateResult> Update(const base::Context& ctx, const guardianapi::UpdateRequest& req);
  // The update slot: one update at a time. Acquire fails with ctx's error when it ends first.
  base::Error AcquireUpdateOperation(const base::Context& ctx);
  void ReleaseUpdateOperation();
  // The barrier context with today's default gateway when it lets servers through and the
  // gateway provider answers one; else the context as it is.
  barrier::BarrierContext WithTodaysGateway(const base::Context& ctx, const barrier::BarrierContext& bc);

 private:
  friend class ManagerTesting;
  std::shared_ptr<FleetIssuer> fleet_;
  explicit Manager(ManagerOptions opts);
  // The steps behind the public transitions.
  void setStatus(guardianapi::Status s);
  void needsAttention(const std::string& desired, const std::string& code);
  // The barrier (holder of the slot).
  base::Error installBarrier(const base::Context& ctx, const barrier::BarrierContext& bc);
  base::Error removeBarrier(const base::Context& ctx);
  base::Error releaseBarrierToCore(const base::Context& ctx);
  void reopenBlockOnlyBarrierToServers(const base::Context& ctx);
  void holdBarrierAfterFailedStart(const base::Context& ctx, const coreapi::RuntimeState& rt);
  BarrierOwnership barrierOwnership() const { return barrier_; }
  Admission admitRecovery();
  Proof confirmCoreStopped();
  Proof confirmNoCoreForRelease();
  base::Error recheckOwnershipUncertain(const std::string& step);
  procid::Process latchUncertain(const base::Error& err, procid::Process p);
  void retainUncertain(const base::Error& err, procid::Process p);
  void clearOwnershipLatch(uint64_t seq, const procid::Process& noted);
  uint64_t uncertainSeq() const { return uncertainSeq_; }
  base::Error failDNSActivation(const base::Context& ctx, const std::string& code, const base::Error& err,
                                const coreapi::RuntimeState& rt);
  void needsAttentionUnlessDNSActivationFailure(const std::string& code);
  // Refused unless the recorded DNS state allows "protected".
  base::Error checkDNSAllowsProtected() const;
  base::Error clearMaintenanceHold(const std::string& by);
  void setRecoveryBlocked(bool b) { recoveryBlocked_ = b; }
  base::Duration cleanupTimeout() const { return cleanupTimeout_; }
  base::Duration updateHandoverTimeout() const { return std::chrono::seconds(60); }
  int guardianProtocol() const { return guardianProtocol_; }
  base::Result<std::string> defaultGateway(const base::Context& ctx) { return gatewayProvider_(ctx); }
  base::Result<barrier::BarrierContext> barrierContextForRuntime(const base::Context& ctx,
                                                                 const coreapi::RuntimeState& rt);
  base::Error installBarrierForRecovery(const base::Context& ctx, const coreapi::RuntimeState& rt);
  base::Error retainMigrationBarrier(const base::Context& ctx, const barrier::BarrierContext& bc);
  std::vector<std::string> withConfiguredServerBypass(const base::Context& ctx,
                                                      const std::vector<std::string>& list);
  uint64_t barrierGeneration() const { return barrierGeneration_; }
  void clearUncertaintyAfterProof(const procid::Process& p);
  base::Error upLocked(const base::Context& ctx, int origin);
  base::Error reportStopped(const std::string& step);
  void migrateLegacyIntentOnce();
  void setUpdateAttentionBlocked(bool b) { updateAttentionBlocked_ = b; }
  StartResult waitHealthy(const base::Context& ctx, const procid::Process& p);
  StartResult waitAdoptable(const base::Context& ctx, const procid::Process& p);
  base::Error acceptHealthy(const base::Context& ctx, bool release, procid::Process p,
                            const coreapi::RuntimeState& s);
  base::Error setProtectedStatus(const std::string& phase, int pid, const std::string& version,
                                 const std::string& lastError);
  struct Restart {
    bool Restarted = false;
    base::Error Err;
  };
  bool adoptedCoreRunsStaleLinks(const coreapi::RuntimeState& s) const;
  Restart restartCoreBehindBarrierLocked(const base::Context& ctx, const std::string& event,
                                         const coreapi::RuntimeState& s);
  std::string coreReportedStartFailure(const base::Context& ctx, base::Time started,
                                       const procid::Process& p);
  void recordBarrierAttempt(const barrier::BarrierContext& bc);
  void accountForLeftoverBarrier(const base::Context& ctx, const std::string& desired);
  void recordDNS(const hooks::DNSStatus& st);
  base::Error recoverLocked(const base::Context& ctx);
  // The update step of startup recovery (holder of the slot): without a hook there is no
  // transaction to settle and the journal is not opened.
  base::Error recoverUpdateLocked(const base::Context& ctx);

  // ---- the update transaction (holder of the slot) ----
  struct UpdateOutcome {
    guardianapi::UpdateResult Result;
    base::Error Err;
  };
  struct UpdateRun;  // one transaction's request, prepared update, journal and barrier
  struct StartedCore {
    procid::Process Process;
    coreapi::RuntimeState State;
    base::Error Err;
  };
  UpdateOutcome updateLocked(const base::Context& ctx, const guardianapi::UpdateRequest& req);
  bool updateStateValid(const std::string& fromVersion) const;
  UpdateOutcome updatePreparedLocked(UpdateRun& run);
  UpdateOutcome rollbackUpdate(const base::Context& ctx, UpdateRun& run, const std::string& reason,
                               const std::string& startFailure);
  UpdateOutcome failUpdate(UpdateRun& run, const std::string& code, bool coreActivated, bool rolledBack,
                           base::Error cause = {});
  UpdateOutcome updateAttention(UpdateRun& run, const std::string& code, bool coreActivated, bool rolledBack,
                                base::Error cause = {});
  guardianapi::UpdateResult updateResult(const UpdateRun& run, const std::string& phase) const;
  base::Error saveUpdatePhase(state::Transaction& tx, const std::string& phase, const std::string& lastError);
  base::Error finishUpdate(const state::Transaction& tx, PreparedUpdate& prepared,
                           const std::string& outcome);
  StartedCore startUpdateCore(const base::Context& ctx, const std::string& version);
  // The new Core's start context: part of ctx's budget is left for a rollback.
  std::pair<base::Context, base::CancelFunc> reserveRollback(const base::Context& ctx) const;
  StartedCore waitHealthyFor(const base::Context& ctx, const procid::Process& p, const std::string& version);
  std::string acceptFailureCode(const std::string& otherwise) const;
  // ---- settling a journal at start-up ----
  struct Settle;  // the journal, its prepared update and the barrier context of one settling
  base::Error installRecoveryBarrier(const base::Context& ctx, barrier::BarrierContext& bc);
  base::Error failCleanupOnlyRecovery(const base::Context& ctx, barrier::BarrierContext bc,
                                      const std::string& code);
  base::Error failRecoveredUpdate(state::Transaction& tx, const std::string& code, base::Error cause = {});
  base::Error failMalformedUpdateRecovery(const base::Context& ctx,
                                          const barrier::BarrierContext* fromRecover);
  base::Error clearReceiptBackedTransaction(const base::Context& ctx, const state::Transaction& tx,
                                            const barrier::BarrierContext& bc);
  base::Error settleUpdatePhase(const base::Context& ctx, Settle& s);
  base::Error recoverPreparedBarrierIntent(const base::Context& ctx, Settle& s);
  base::Error recoverCommittedUpdate(const base::Context& ctx, Settle& s);
  base::Error recoverTerminalUpdate(const base::Context& ctx, Settle& s, const std::string& version);
  base::Error recoverUpdateRollback(const base::Context& ctx, Settle& s);
  base::Error recoverUpdateNeedingAttention(const base::Context& ctx, Settle& s);
  StartedCore adoptOrStartRecoveredCore(const base::Context& ctx, const std::string& version);
  void monitor(procid::Process p);
  void handleUnexpectedExit(const base::Error& exitErr, const procid::Process& p);
  base::Error cleanupCoreAfterFailedStart(const base::Context& ctx, const procid::Process& p,
                                          const coreapi::RuntimeState& s);
  bool isCurrent(const procid::Process& p) const;
  barrier::BarrierContext blockOnlyContext() const;
  void spawnTask(std::function<void(const base::Context&)> body);

  ManagerOptions opts_;
  std::shared_ptr<timing::Clock> clock_;
  // The Core version the next start must report; a settled or committed update moves it.
  std::string coreVersion_;
  UpdateProtectionCheck updateProtection_ = GuardianOwnsUpdatePath;
  GatewayProvider gatewayProvider_;
  base::Duration restartTimeout_, cleanupTimeout_;
  int guardianProtocol_ = 1;

  // The update slot: one token, taken before the mutation slot.
  std::mutex updateSlotMu_;  // guards updateSlotFree_
  std::condition_variable updateSlotCv_;
  bool updateSlotFree_ = true;

  // The mutation slot: one token.
  std::mutex slotMu_;  // guards slotFree_
  std::condition_variable slotCv_;
  bool slotFree_ = true;

  std::atomic<bool> reconcileWake_{false};

  mutable std::shared_mutex statusMu_;  // guards status_ and reconcileReport_
  guardianapi::Status status_;
  std::optional<guardianapi::ReconcileReport> reconcileReport_;
  std::atomic<uint64_t> lastErrorGeneration_{0};

  // Read and written by the holder of the mutation slot.
  procid::Process current_;
  coreapi::RuntimeState runtime_;
  base::Error uncertainCause_;
  uint64_t uncertainSeq_ = 0;
  BarrierOwnership barrier_;
  uint64_t barrierGeneration_ = 0;
  barrier::BarrierContext barrierContext_;
  hooks::DNSStatus dnsStatus_;
  bool recoveryBlocked_ = false;
  bool updateAttentionBlocked_ = false;
  std::once_flag legacyIntentOnce_;
  std::atomic<int> startCoreAttempts_{0};
  std::atomic<int64_t> lastStartCoreAttempt_{0};

  std::mutex recoveryMu_;  // guards the admission fields
  std::condition_variable recoveryCv_;
  base::Context recoveryContext_;
  base::CancelFunc cancelRecovery_;
  bool recoveryAccepting_ = true;
  int recoveryActive_ = 0;
  bool recoveryClosed_ = false;

  struct HoldObserver {
    std::mutex mu_;  // guards the fields below
    state::MaintenanceHold seen_;
    bool seenAny_ = false, armedLogged_ = false, expiredLogged_ = false;
  } holdLog_;

  std::function<void(bool)> beginFence_;
  std::function<void()> endFence_;
  std::function<void()> retireCompleted_;
  // Raises the path-recovery fence for a scope; lowered when it goes (declare it before the
  // mutation slot, so that the slot is given back first).
  class FenceScope {
   public:
    FenceScope(Manager& m, bool requeueAny) : m_(m) {
      if (m_.beginFence_) m_.beginFence_(requeueAny);
    }
    ~FenceScope() {
      if (m_.endFence_) m_.endFence_();
    }
    FenceScope(const FenceScope&) = delete;
    FenceScope& operator=(const FenceScope&) = delete;

   private:
    Manager& m_;
  };
  void retireCompletedPathRecovery() {
    if (retireCompleted_) retireCompleted_();
  }

  std::mutex tasksMu_;  // guards tasks_
  std::vector<std::thread> tasks_;
  base::Context tasksCtx_;  // ends when the Manager goes
  base::CancelFunc stopTasks_;
};

}  // namespace qv::manager
