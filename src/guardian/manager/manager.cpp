/*
 * Builds and tears down the Manager and supplies the shared machinery its transitions rest on: the
 * mutation slot, the published status, the admission of recoveries and the loading of the intent.
 * A transition takes the slot, changes state, publishes through setStatus or needsAttention and
 * gives the slot back, while readers copy the status under its own lock. Recoveries are counted
 * separately, so that shutdown can refuse new ones, cancel the running ones and wait for the count
 * to reach zero. Waits on the slot and on recoveries both end early when the caller's context
 * ends.
 */
#include "guardian/manager/manager.h"

#include "base/format.h"
#include "base/log.h"

namespace qv::manager {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

// Refuses incomplete options before construction, because the constructor cannot return an error
// and already calls into DNS. Scanner, Reporter, Clock and the other options not checked here may
// be absent.
base::Result<std::unique_ptr<Manager>> Manager::NewManager(ManagerOptions opts) {
  if (!opts.Store) return base::New("guardian desired store required");
  if (!opts.Runner) return base::New("guardian Core runner required");
  if (!opts.Health) return base::New("guardian health gate required");
  if (!opts.Barrier) return base::New("guardian barrier required");
  if (!opts.DNS) return base::New("guardian DNS manager required");
  if (opts.CoreVersion.empty()) return base::New("guardian Core version required");
  return std::unique_ptr<Manager>(new Manager(std::move(opts)));
}

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {
  clock_ = opts_.Clock ? opts_.Clock : timing::SystemClock();
  coreVersion_ = opts_.CoreVersion;
  barrierContext_ = opts_.BarrierContext;
  if (opts_.GatewayProvider) {
    gatewayProvider_ = opts_.GatewayProvider;
  } else {
    std::string gw = opts_.BarrierContext.Gateway;
    // Captures its own copy of the gateway, so this fallback keeps answering the value given at
    // construction. An empty gateway becomes an error only when it is asked for.
    gatewayProvider_ = [gw](const base::Context&) -> base::Result<std::string> {
      if (gw.empty()) return base::New("default gateway unavailable");
      return gw;
    };
  }
  restartTimeout_ =
      opts_.RestartTimeout > base::Duration::zero() ? opts_.RestartTimeout : base::Duration(25s);
  cleanupTimeout_ =
      opts_.CleanupTimeout > base::Duration::zero() ? opts_.CleanupTimeout : base::Duration(25s);
  guardianProtocol_ = opts_.GuardianProtocol > 0 ? opts_.GuardianProtocol : 1;
  auto [rctx, rcancel] = base::WithCancel(base::Context::Background());
  recoveryContext_ = rctx;
  cancelRecovery_ = rcancel;
  auto [tctx, tcancel] = base::WithCancel(base::Context::Background());
  tasksCtx_ = tctx;
  stopTasks_ = tcancel;
  dnsStatus_.State = opts_.DNS->Baseline();
  status_.SchemaVersion = 1;
  status_.Desired = "off";
  status_.Phase = "idle";
  status_.ProtectionState = "off";
  status_.DNSState = dnsStatus_.State;
}

Manager::~Manager() {
  // Both contexts are cancelled before any join, since a task waiting on either would otherwise
  // hold up the destructor.
  stopTasks_({});
  cancelRecovery_({});
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Moving the threads out lets the joins run without tasksMu_, which spawnTask also takes.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

void Manager::spawnTask(std::function<void(const base::Context&)> body) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([body = std::move(body), ctx = tasksCtx_] { body(ctx); });
}

guardianapi::Status Manager::Status() const {
  std::shared_lock lock(statusMu_);
  guardianapi::Status s = status_;
  s.Reconcile = guardianapi::Clone(reconcileReport_);
  return s;
}

// Every publication overwrites the DNS fields from dnsStatus_ and drops the reconcile report,
// which is kept apart and attached again by Status. The caller must hold the mutation slot,
// because dnsStatus_ is read here before statusMu_ is taken.
void Manager::setStatus(guardianapi::Status s) {
  s.Reconcile.reset();
  s.DNSState = dnsStatus_.State;
  s.DNSManaged = dnsStatus_.State == "managed";
  s.DNSService = dnsStatus_.Service;
  s.DNSServers = dnsStatus_.Servers;
  std::unique_lock lock(statusMu_);
  // Zero means the caller set no generation, so the last one carries over.
  if (s.LastErrorGeneration == 0) s.LastErrorGeneration = status_.LastErrorGeneration;
  status_ = std::move(s);
}

void Manager::needsAttention(const std::string& desired, const std::string& code) {
  if (opts_.Reporter) {
    opts_.Reporter->Transition("needs_attention", code);
    opts_.Reporter->Record("attention:" + code, Reporter::Failure{code, "", ""});
  }
  // Starts from the published status, so fields not set below keep their values.
  guardianapi::Status s = Status();
  s.SchemaVersion = 1;
  s.Desired = desired;
  s.Phase = "needs_attention";
  s.ProtectionState = barrier_.Proof == barrier::BarrierProof::Proven ? "blocked" : "needs_attention";
  s.LastError = code;
  // Adding one to the old counter value makes the first error generation 1, never the 0 that
  // setStatus reads as unset.
  s.LastErrorGeneration = lastErrorGeneration_.fetch_add(1) + 1;
  std::string protection = s.ProtectionState;
  setStatus(std::move(s));
  base::Logf("guardian_needs_attention code=%s desired=%s protection=%s", code, desired, protection);
}

Error Manager::AcquireMutation(const base::Context& ctx) {
  auto busy = [&] { return Errorf("%w: %w", ErrGuardianBusy, ctx.Err()); };
  if (ctx.Done()) return busy();
  // The callback takes slotMu_ before notifying, so the context cannot end unnoticed between the
  // waiter's check and its sleep.
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock lock(slotMu_);
  slotCv_.wait(lock, [&] { return slotFree_ || ctx.Done(); });
  // An ended context wins even when the slot is free, and the slot then stays free for another
  // waiter.
  bool got = slotFree_ && !ctx.Done();
  if (got) slotFree_ = false;
  lock.unlock();
  ctx.RemoveOnDone(id);
  if (!got) return busy();
  return {};
}

void Manager::ReleaseMutation() {
  {
    std::lock_guard lock(slotMu_);
    slotFree_ = true;
  }
  // Wakes all waiters, because a single one might find its context ended and decline the slot
  // while the others slept on.
  slotCv_.notify_all();
}

base::Result<Manager::Slot> Manager::HoldMutation(const base::Context& ctx) {
  if (Error e = AcquireMutation(ctx)) return e;
  return Slot(this);
}

void Manager::WakeReconcile() {
  reconcileWake_.store(true);
}

bool Manager::TakeReconcileWake() {
  // Reads and clears in one atomic step, so a wake raised just afterwards stays pending. Several
  // wakes before one take count as one.
  return reconcileWake_.exchange(false);
}

void Manager::RecordReconcileRound(const std::vector<std::string>& actions, const std::string& held,
                                   const std::vector<std::string>& unobservable, bool measured, int cores,
                                   const std::string& reason,
                                   const std::optional<guardianapi::ReconcileExecution>& executed,
                                   int64_t unchangedRounds) {
  guardianapi::ReconcileReport r;
  r.At = clock_->WallNow();
  for (const auto& a : actions) r.Actions.push_back(a);
  r.Held = held;
  r.UnchangedRounds = unchangedRounds;
  r.Unobservable = unobservable;
  r.CoreScan = guardianapi::ReconcileCoreScan{measured, cores, reason};
  r.Executed = executed;
  std::unique_lock lock(statusMu_);
  reconcileReport_ = std::move(r);
}

// ---- recovery admission ----

Manager::Admission Manager::admitRecovery() {
  std::lock_guard lock(recoveryMu_);
  // A refused admission has an empty Done, so the caller must check Admitted before calling it.
  if (!recoveryAccepting_) return {};
  ++recoveryActive_;
  auto [ctx, cancel] = base::WithCancel(recoveryContext_);
  Admission a;
  a.Ctx = ctx;
  a.Admitted = true;
  // Shared by all copies of Done, so however many copies are called, the count drops once.
  auto once = std::make_shared<std::once_flag>();
  a.Done = [this, cancel, once] {
    std::call_once(*once, [&] {
      cancel({});
      std::lock_guard lock(recoveryMu_);
      --recoveryActive_;
      // The last recovery to finish after shutdown began closes admission. With two active, the
      // first Done leaves 1 and does nothing more; the second reaches 0 and wakes the waiters.
      if (!recoveryAccepting_ && recoveryActive_ == 0 && !recoveryClosed_) {
        recoveryClosed_ = true;
        recoveryCv_.notify_all();
      }
    });
  };
  return a;
}

void Manager::BeginRecoveryShutdown() {
  std::lock_guard lock(recoveryMu_);
  recoveryAccepting_ = false;
  cancelRecovery_({});
  // With nothing active no Done will follow, so admission is closed here.
  if (recoveryActive_ == 0 && !recoveryClosed_) {
    recoveryClosed_ = true;
    recoveryCv_.notify_all();
  }
}

Error Manager::WaitForRecoveries(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(recoveryMu_);
    recoveryCv_.notify_all();
  });
  std::unique_lock lock(recoveryMu_);
  // Only a begun shutdown sets recoveryClosed_; without BeginRecoveryShutdown this waits until the
  // context ends.
  recoveryCv_.wait(lock, [&] { return recoveryClosed_ || ctx.Done(); });
  bool closed = recoveryClosed_;
  lock.unlock();
  ctx.RemoveOnDone(id);
  // If both happened, closure counts and the result is success.
  return closed ? Error{} : ctx.Err();
}

// ---- intent ----

base::Result<state::IntentSnapshot> Manager::LoadIntentSnapshot(base::Time now) {
  auto snap = opts_.Store->LoadIntentSnapshot(now);
  if (!snap.ok()) return snap.error();
  std::lock_guard lock(holdLog_.mu_);
  const auto& h = snap->Hold;
  // A zero expiry means no hold, so the observer forgets the last one and a later identical hold
  // is logged afresh.
  if (base::IsZero(h.ExpiresAt)) {
    holdLog_.seen_ = {};
    holdLog_.seenAny_ = holdLog_.armedLogged_ = holdLog_.expiredLogged_ = false;
    return snap;
  }
  // A changed reason or expiry counts as a new hold. Three loads of one hold, armed, armed and
  // then expired, log one armed and one expired line; extending its expiry allows both again.
  if (!holdLog_.seenAny_ || holdLog_.seen_.Reason != h.Reason || holdLog_.seen_.ExpiresAt != h.ExpiresAt) {
    holdLog_.seen_ = h;
    holdLog_.seenAny_ = true;
    holdLog_.armedLogged_ = holdLog_.expiredLogged_ = false;
  }
  auto secs = [](base::Duration d) { return base::FormatDuration(base::RoundDuration(d, 1s)); };
  if (snap->HoldArmed && !holdLog_.armedLogged_) {
    base::Logf("guardian_maintenance_hold_armed reason=%s expires_at=%s in=%s", h.Reason,
               base::FormatRFC3339Nano(h.ExpiresAt), secs(h.ExpiresAt - now));
    holdLog_.armedLogged_ = true;
  }
  if (!snap->HoldArmed && !holdLog_.expiredLogged_) {
    base::Logf(
        "guardian_maintenance_hold_expired reason=%s expires_at=%s ago=%s "
        "note=protection_not_restored_by_expiry",
        h.Reason, base::FormatRFC3339Nano(h.ExpiresAt), secs(now - h.ExpiresAt));
    holdLog_.expiredLogged_ = true;
  }
  return snap;
}

}  // namespace qv::manager
