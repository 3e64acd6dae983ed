#pragma once
// Network path recovery: the Guardian's transaction for "the network under the tunnel
// changed, or the user asked": make the Core rebind its data path, then make sure protection
// is whole again. At most one transaction runs; a newer request supersedes an older one;
// requests wait behind a fence while another state change of the Guardian is in progress;
// failures after a network change are retried a bounded number of times. Clients see the
// latest transaction as a snapshot.
//
// Threads: a running transaction has one thread of its own (started here, joined here); it
// holds the Guardian's mutation slot while it asks the Core. mu_ is never held across a wait,
// the slot or a call to the Core; cancel functions run after it is released. Lock order: mu_,
// then whatever the status function takes.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/localapi.h"

namespace qv::pathrecovery {

// What the Core answers about its own rebinding.
struct CoreSnapshot {
  std::string RecoveryID, State, Stage, Reason, Generation, LastErrorCode, Detail;
  int64_t Attempt = 0;
};

// A refused rebinding as the Core's client reports it: its code and detail.
struct CorePathError : base::ErrorRep {
  std::string Code, Detail;
  CorePathError(std::string code, std::string detail)
      : ErrorRep(detail.empty() ? code : code + ": " + detail),
        Code(std::move(code)),
        Detail(std::move(detail)) {}
};

// The Core's side of a rebinding.
class CorePath {
 public:
  virtual ~CorePath() = default;
  virtual base::Result<CoreSnapshot> RecoverPath(const base::Context& ctx, const std::string& reason,
                                                 const std::string& generation) = 0;
};

// POST /v0/path-recovery on the Core's control socket. An answer other than 200 is a
// CorePathError whose code is the answer's when the Core names one it may, else
// "recovery_failed".
class ControlSocketPath : public CorePath {
 public:
  explicit ControlSocketPath(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  base::Result<CoreSnapshot> RecoverPath(const base::Context& ctx, const std::string& reason,
                                         const std::string& generation) override;

 private:
  std::string socket_path_;
};

struct Deps {
  // The Guardian's lifecycle status (desired state, protection state).
  std::function<guardianapi::Status()> Status;
  // The mutation slot, taken within ctx and given back on every path.
  std::function<base::Error(const base::Context&)> AcquireMutation;
  std::function<void()> ReleaseMutation;
  // None: every transaction fails with "recovery_unavailable".
  std::shared_ptr<CorePath> Core;
  // Makes protection whole after the Core rebound its path; none: nothing more to do.
  std::function<base::Error(const base::Context&)> Reprotect;
  // A final failure: (signature, code, stage, error code).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)> Report;
  std::function<base::Time()> Now;  // the system clock when empty
  // Waits d unless ctx ends first; true when the whole time passed (ctx.WaitFor when empty).
  std::function<bool(const base::Context&, base::Duration)> RetryWait;
  base::Duration TransactionBudget = std::chrono::seconds(60);
};

// The delay before retry number `attempt` + 1: 100 ms doubled per attempt after the first,
// at most 5 s.
base::Duration RetryDelay(int64_t attempt);

class PathRecovery : public localapi::PathRecoveryController,
                     public localapi::PathRecoveryGenerationSource,
                     public localapi::FailedRecoveryRetirer,
                     public localapi::PathRecoveryLifecycle {
 public:
  explicit PathRecovery(Deps deps);
  ~PathRecovery() override;  // shuts down and joins the running transaction
  PathRecovery(const PathRecovery&) = delete;
  PathRecovery& operator=(const PathRecovery&) = delete;

  // Errors: guardianapi::ErrInvalidRecoveryRequest, localapi::ErrPathRecoveryShuttingDown.
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& req) override;
  guardianapi::RecoverySnapshot CurrentPathRecovery() override;
  std::pair<guardianapi::RecoverySnapshot, std::string> CurrentPathRecoveryWithGeneration() override;
  // The status view found the Core fully ready while the snapshot says failed.
  void RetireFailedPathRecovery(const std::string& recovery_id) override;
  // The reconcile loop's observation says protection is whole.
  bool RetireContradicted();
  // Up and Down: a finished result gives way to idle.
  void RetireCompleted();
  // A transition holds the fence, or a transaction runs or waits to retry (the reconcile
  // loop takes no action meanwhile).
  bool InFlight();

  // The fence around another state change. requeue_any (Down): an interrupted transaction is
  // queued again even without a network generation.
  void BeginTransition(bool requeue_any);
  void EndTransition();

  void BeginPathRecoveryShutdown() override;
  base::Error WaitForPathRecoveries(const base::Context& ctx) override;

  struct Transaction;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qv::pathrecovery
