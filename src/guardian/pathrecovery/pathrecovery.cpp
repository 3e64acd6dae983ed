#include "guardian/pathrecovery/pathrecovery.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "guardian/guardianapi/wire.h"

namespace qv::pathrecovery {

namespace api = guardianapi;
using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxAttempts = 20;

const std::array<const char*, 12> kErrorCodes = {
    "recovery_failed",       "recovery_canceled",      "recovery_unavailable", "capture_invalid",
    "capture_missing",       "network_unavailable",    "verification_failed",  "underlay_unavailable",
    "transport_unavailable", "underlay_rebind_failed", "dns_takeover_failed",  "dns_verification_failed"};
const std::array<const char*, 9> kKeptStages = {"validate_capture", "rebind_underlay", "transport_health",
                                                "verify",           "commit",          "observe",
                                                "blocked",          "succeeded",       "failed"};

template <size_t N>
bool In(const std::array<const char*, N>& set, const std::string& v) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

std::string FilteredCode(const std::string& code) {
  return In(kErrorCodes, code) ? code : "recovery_failed";
}

std::string ErrorCodeFor(const Error& err, const std::string& core_code) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))
    return "recovery_canceled";
  if (auto* p = base::As<CorePathError>(err); p && In(kErrorCodes, p->Code)) return p->Code;
  if (In(kErrorCodes, core_code)) return core_code;
  return "recovery_failed";
}

}  // namespace

base::Duration RetryDelay(int64_t attempt) {
  base::Duration d = 100ms;
  for (int64_t i = 1; i < attempt && d < base::Duration(5s); ++i) d *= 2;
  return std::min(d, base::Duration(5s));
}

struct PathRecovery::Transaction {
  api::RecoveryRequest request;
  api::RecoverySnapshot snapshot;
};

struct PathRecovery::State {
  Deps d;
  std::mutex mu;  // guards everything below
  std::condition_variable drained_cv;
  api::RecoverySnapshot current = api::IdleRecoverySnapshot();
  std::optional<Transaction> pending;
  base::CancelFunc cancel;  // the running transaction's context, or its retry wait
  uint64_t sequence = 0;
  std::string network_generation;
  bool accepting = true;
  bool active = false;
  int fences = 0;
  bool resolve_off = false;
  bool drained = false;
  std::thread runner;

  base::Time Now() const { return d.Now ? d.Now() : std::chrono::system_clock::now(); }
  api::Status Status() const { return d.Status ? d.Status() : api::Status{}; }

  Transaction NewTransactionLocked(const api::RecoveryRequest& req) {
    Transaction t;
    t.request = req;
    t.snapshot.RecoveryID = "recovery-" + std::to_string(++sequence);
    t.snapshot.State = "accepted";
    t.snapshot.Stage = "queued";
    t.snapshot.Reason = req.Reason;
    t.snapshot.Generation = req.Generation;
    t.snapshot.Attempt = 1;
    t.snapshot.StartedAt = t.snapshot.UpdatedAt = Now();
    return t;
  }

  api::RecoverySnapshot Ignored(api::RecoverySnapshot s) const {
    s.State = "ignored";
    s.Stage = "off";
    s.LastErrorCode.clear();
    s.Detail.clear();
    s.UpdatedAt = Now();
    return s;
  }

  api::RecoverySnapshot Failed(const Error& err, const api::RecoverySnapshot& tx, const CoreSnapshot& core,
                               const std::string& code_override = "") const {
    api::RecoverySnapshot s = tx;
    s.State = "failed";
    s.Attempt = std::max(tx.Attempt, core.Attempt);
    s.Stage = In(kKeptStages, core.Stage) ? core.Stage : "failed";
    s.LastErrorCode = code_override.empty() ? ErrorCodeFor(err, core.LastErrorCode) : code_override;
    s.Detail.clear();
    s.UpdatedAt = Now();
    if (err) {
      std::string text = err.Message();
      for (size_t p; (p = text.find('\n')) != std::string::npos;) text.replace(p, 1, "; ");
      base::Logf("network_recovery_cause recovery_id=%s stage=%s error_code=%s err=%v", s.RecoveryID, s.Stage,
                 s.LastErrorCode, text);
    }
    return s;
  }

  api::RecoverySnapshot Completed(const api::RecoverySnapshot& tx, const CoreSnapshot& core) const {
    api::RecoverySnapshot s = tx;
    s.Attempt = std::max(tx.Attempt, core.Attempt);
    std::string stage = In(kKeptStages, core.Stage) ? core.Stage : "";
    if (core.State == "succeeded") {
      s.State = "succeeded";
      s.Stage = stage.empty() ? "succeeded" : stage;
      s.LastErrorCode.clear();
    } else {
      s.State = "failed";
      s.Stage = stage.empty() ? "failed" : stage;
      s.LastErrorCode = FilteredCode(core.LastErrorCode);
    }
    s.Detail.clear();
    s.UpdatedAt = Now();
    return s;
  }

  void LogResult(const api::RecoverySnapshot& s) const {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.UpdatedAt - s.StartedAt).count();
    std::string code = s.LastErrorCode.empty() ? "" : FilteredCode(s.LastErrorCode);
    if (s.State == "failed" && code.empty()) code = "recovery_failed";
    base::Json j = base::Json::object();
    j["recovery_id"] = s.RecoveryID;
    j["generation"] = s.Generation;
    j["reason"] = s.Reason;
    j["state"] = s.State;
    j["stage"] = s.Stage;
    j["attempt"] = s.Attempt;
    j["duration_ms"] = std::max<int64_t>(ms, 0);
    j["error_code"] = code;
    base::Logf("network_recovery %s", base::DumpHTMLSafe(j));
  }

  api::RecoverySnapshot Execute(const Transaction& tx, const base::Context& ctx) {
    if (d.AcquireMutation) {
      if (Error e = d.AcquireMutation(ctx)) return Failed(ctx.Err() ? ctx.Err() : e, tx.snapshot, {});
    }
    struct Release {
      const Deps& d;
      ~Release() {
        if (d.ReleaseMutation) d.ReleaseMutation();
      }
    } release{d};
    if (Status().Desired == "off") return Ignored(tx.snapshot);
    if (!d.Core) return Failed({}, tx.snapshot, {}, "recovery_unavailable");
    auto core = d.Core->RecoverPath(ctx, tx.request.Reason, tx.request.Generation);
    if (!core.ok()) {
      CoreSnapshot none;
      if (auto* p = base::As<CorePathError>(core.error())) none.LastErrorCode = p->Code;
      return Failed(core.error(), tx.snapshot, none);
    }
    if (core->State == "succeeded" && d.Reprotect) {
      if (Error e = d.Reprotect(ctx)) {
        CoreSnapshot at_verify = *core;
        at_verify.Stage = "verify";
        return Failed(e, tx.snapshot, at_verify, "dns_verification_failed");
      }
    }
    return Completed(tx.snapshot, *core);
  }

  bool ShouldRetryLocked(const Transaction& tx, const api::RecoverySnapshot& result) {
    static const std::array<const char*, 5> kFinal = {"capture_invalid", "capture_missing",
                                                      "recovery_canceled", "recovery_unavailable",
                                                      "underlay_unavailable"};
    return Status().Desired == "on" && tx.request.Reason == "underlay_changed" &&
           !tx.request.Generation.empty() && result.State == "failed" && tx.snapshot.Attempt < kMaxAttempts &&
           !In(kFinal, result.LastErrorCode);
  }

  std::pair<base::Context, base::CancelFunc> NewContextLocked() {
    auto [ctx, cancel_fn] = base::WithTimeout(base::Context::Background(), d.TransactionBudget);
    cancel = cancel_fn;
    return {ctx, cancel_fn};
  }

  // Starts the run task for tx (active already set). Gives back the finished task's thread,
  // which the caller joins once mu is released.
  std::thread StartRunLocked(Transaction tx) {
    auto [ctx, cancel_fn] = NewContextLocked();
    std::thread old = std::move(runner);
    runner = std::thread([this, tx = std::move(tx), ctx = ctx, cancel_fn = cancel_fn]() mutable {
      Run(std::move(tx), ctx, cancel_fn);
    });
    return old;
  }

  void FireDrainedLocked() {
    drained = true;
    drained_cv.notify_all();
  }

  void Run(Transaction tx, base::Context ctx, base::CancelFunc cancel_fn) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (fences == 0 && current.RecoveryID == tx.snapshot.RecoveryID) {
          current.State = "running";
          current.Stage = "core_recovery";
          current.UpdatedAt = Now();
        }
      }
      api::RecoverySnapshot result = Execute(tx, ctx);
      cancel_fn({});
      LogResult(result);

      std::unique_lock lock(mu);
      if (current.RecoveryID == tx.snapshot.RecoveryID) current = result;
      cancel = nullptr;
      bool retry_checked = false;
      for (;;) {
        if (!accepting) {
          pending.reset();
          active = false;
          FireDrainedLocked();
          return;
        }
        if (fences > 0) {
          active = false;
          if (pending) current = pending->snapshot;
          return;
        }
        if (!pending) {
          if (!retry_checked && ShouldRetryLocked(tx, result)) {
            retry_checked = true;
            base::Duration delay = RetryDelay(tx.snapshot.Attempt);
            api::RecoverySnapshot queued = result;
            queued.State = "accepted";
            queued.Stage = "queued";
            queued.Attempt = result.Attempt + 1;
            queued.Detail.clear();
            queued.UpdatedAt = Now();
            tx.snapshot = queued;
            current = queued;
            auto [wctx, wcancel] = base::WithCancel(base::Context::Background());
            cancel = wcancel;
            lock.unlock();
            bool completed = d.RetryWait ? d.RetryWait(wctx, delay) : wctx.WaitFor(delay);
            wcancel({});
            lock.lock();
            cancel = nullptr;
            if (completed && accepting && fences == 0 && !pending && Status().Desired == "on") {
              std::tie(ctx, cancel_fn) = NewContextLocked();
              tx.snapshot.UpdatedAt = Now();
              current = tx.snapshot;
              break;  // the next execution
            }
            if (!completed && accepting && fences == 0 && !pending) {
              if (current.RecoveryID == tx.snapshot.RecoveryID) current = result;
              active = false;
              resolve_off = false;
              return;
            }
            continue;
          }
          active = false;
          resolve_off = false;
          lock.unlock();
          if (result.State == "failed" && d.Report)
            d.Report("recovery:" + result.Stage + ":" + result.LastErrorCode, "recovery_failed", result.Stage,
                     result.LastErrorCode);
          return;
        }
        tx = std::move(*pending);
        pending.reset();
        if (resolve_off) {
          resolve_off = false;
          active = false;
          current = Ignored(tx.snapshot);
          LogResult(current);
          return;
        }
        std::tie(ctx, cancel_fn) = NewContextLocked();
        current = tx.snapshot;
        break;
      }
    }
  }

  bool RetireFailedLocked(const std::string& reason) {
    if (Status().ProtectionState != "protected" || active || pending || current.State != "failed")
      return false;
    base::Logf("guardian_path_recovery_retired id=%s stage=%s error_code=%s attempt=%d reason=%s",
               current.RecoveryID, current.Stage, current.LastErrorCode, current.Attempt, reason);
    current = api::IdleRecoverySnapshot();
    return true;
  }
};

PathRecovery::PathRecovery(Deps deps) : s_(std::make_unique<State>()) {
  s_->d = std::move(deps);
}

PathRecovery::~PathRecovery() {
  BeginPathRecoveryShutdown();
  std::thread t;
  {
    std::lock_guard lock(s_->mu);
    t = std::move(s_->runner);
  }
  if (t.joinable()) t.join();
}

base::Result<api::RecoverySnapshot> PathRecovery::RequestPathRecovery(const api::RecoveryRequest& in) {
  auto req = api::ValidateRecoveryRequest(in.Reason, in.Generation);
  if (!req.ok()) return req.error();
  std::unique_lock lock(s_->mu);
  if (!req->Generation.empty()) s_->network_generation = req->Generation;
  if (!s_->accepting) return localapi::ErrPathRecoveryShuttingDown;
  if (s_->pending && s_->pending->request.Generation == req->Generation) return s_->pending->snapshot;
  if (s_->active && s_->current.Generation == req->Generation && !(s_->fences > 0 && req->Generation.empty()))
    return s_->current;
  if (!req->Generation.empty() && s_->current.Generation == req->Generation &&
      (s_->current.State == "succeeded" || s_->current.State == "failed"))
    return s_->current;
  Transaction tx = s_->NewTransactionLocked(*req);
  api::RecoverySnapshot answer = tx.snapshot;
  if (s_->active) {
    s_->pending = std::move(tx);
    if (s_->fences > 0) s_->current = answer;
    base::CancelFunc superseded = std::move(s_->cancel);
    s_->cancel = nullptr;
    lock.unlock();
    if (superseded) superseded(base::ErrCanceled);
    return answer;
  }
  if (s_->fences == 0) {
    if (s_->Status().Desired == "off") {
      s_->current = s_->Ignored(answer);
      s_->LogResult(s_->current);
      return s_->current;
    }
    s_->current = answer;
    s_->active = true;
    std::thread old = s_->StartRunLocked(std::move(tx));
    lock.unlock();
    if (old.joinable()) old.join();
    return answer;
  }
  s_->pending = std::move(tx);
  s_->current = answer;
  return answer;
}

api::RecoverySnapshot PathRecovery::CurrentPathRecovery() {
  std::lock_guard lock(s_->mu);
  return s_->current;
}

std::pair<api::RecoverySnapshot, std::string> PathRecovery::CurrentPathRecoveryWithGeneration() {
  std::lock_guard lock(s_->mu);
  return {s_->current, s_->network_generation};
}

void PathRecovery::RetireFailedPathRecovery(const std::string& recovery_id) {
  std::lock_guard lock(s_->mu);
  if (!recovery_id.empty() && s_->current.RecoveryID != recovery_id) return;
  s_->RetireFailedLocked("core_verified");
}

bool PathRecovery::RetireContradicted() {
  std::lock_guard lock(s_->mu);
  return s_->RetireFailedLocked("observed_protected");
}

void PathRecovery::RetireCompleted() {
  std::lock_guard lock(s_->mu);
  if (s_->active || s_->pending) return;
  if (s_->current.State == "succeeded" || s_->current.State == "failed")
    s_->current = api::IdleRecoverySnapshot();
}

bool PathRecovery::InFlight() {
  std::lock_guard lock(s_->mu);
  return s_->fences > 0 || s_->active;
}

void PathRecovery::BeginTransition(bool requeue_any) {
  std::unique_lock lock(s_->mu);
  ++s_->fences;
  if (s_->active && !s_->pending && !s_->current.RecoveryID.empty() &&
      (requeue_any || !s_->current.Generation.empty())) {
    Transaction t;
    t.request.Reason = s_->current.Reason;
    t.request.Generation = s_->current.Generation;
    t.snapshot = s_->current;
    t.snapshot.State = "accepted";
    t.snapshot.Stage = "queued";
    t.snapshot.LastErrorCode.clear();
    t.snapshot.Detail.clear();
    t.snapshot.UpdatedAt = s_->Now();
    s_->pending = std::move(t);
  }
  if (!requeue_any && s_->pending) s_->current = s_->pending->snapshot;
  base::CancelFunc interrupted = std::move(s_->cancel);
  s_->cancel = nullptr;
  lock.unlock();
  if (interrupted) interrupted(base::ErrCanceled);
}

void PathRecovery::EndTransition() {
  api::Status st = s_->Status();
  std::unique_lock lock(s_->mu);
  if (s_->fences > 0) --s_->fences;
  if (s_->fences > 0 || !s_->accepting) return;
  s_->resolve_off = st.Desired == "off";
  if (s_->pending && !s_->active) {
    Transaction tx = std::move(*s_->pending);
    s_->pending.reset();
    if (s_->resolve_off) {
      s_->resolve_off = false;
      s_->current = s_->Ignored(tx.snapshot);
      return;
    }
    s_->current = tx.snapshot;
    s_->active = true;
    std::thread old = s_->StartRunLocked(std::move(tx));
    lock.unlock();
    if (old.joinable()) old.join();
    return;
  }
  if (!s_->pending && !s_->active) s_->resolve_off = false;
}

void PathRecovery::BeginPathRecoveryShutdown() {
  std::unique_lock lock(s_->mu);
  s_->accepting = false;
  s_->pending.reset();
  s_->resolve_off = false;
  if (!s_->active) s_->FireDrainedLocked();
  base::CancelFunc running = std::move(s_->cancel);
  s_->cancel = nullptr;
  lock.unlock();
  if (running) running(base::ErrCanceled);
}

Error PathRecovery::WaitForPathRecoveries(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(s_->mu);
    s_->drained_cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  s_->drained_cv.wait(lock, [&] { return s_->drained || ctx.Done(); });
  bool drained = s_->drained;
  lock.unlock();
  if (id) ctx.RemoveOnDone(id);
  return drained ? Error{} : ctx.Err();
}

}  // namespace qv::pathrecovery
