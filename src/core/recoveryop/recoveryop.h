#pragma once
// The Core's side of network path recovery: one recovery at a time, numbered
// "recovery-<n>" within a Core run, its progress published as snapshots that a reader
// takes without waiting for a running recovery.
//
// The work itself belongs to a platform recoverer (re-binding the capture to a new
// network). This platform's capture has no underlay manager, so the run builds no
// operation and the control route answers that path recovery is unavailable; the
// operation without a recoverer blocks every recovery with "recovery_unavailable".
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/control/control.h"
#include "core/coreapi/coreapi.h"

namespace qv::recoveryop {

using Snapshot = coreapi::PathRecoverySnapshot;
using PublishFunc = std::function<void(const Snapshot&)>;

class PathRecoverer {
 public:
  virtual ~PathRecoverer() = default;
  // Runs one recovery, reporting progress through publish; the final snapshot and the error.
  virtual std::pair<Snapshot, base::Error> RecoverPath(const base::Context& ctx,
                                                       const coreapi::PathRecoveryRequest& req,
                                                       const PublishFunc& publish) = 0;
};

class PathRecoveryOperation final : public control::PathRecovery {
 public:
  // recoverer may be absent; now defaults to the wall clock.
  explicit PathRecoveryOperation(std::shared_ptr<PathRecoverer> recoverer,
                                 std::function<base::Time()> now = {});

  // Serialised: a second call waits for the first. Every failure ends "blocked" with a
  // recovery code; the error's detail never enters a snapshot. Logs "network path recovery
  // %s failed at %s (%s): %v" on failure.
  std::pair<Snapshot, base::Error> Recover(const base::Context& ctx, const std::string& reason,
                                           const std::string& generation) override;
  // The latest published snapshot; state "idle" and nothing else before the first recovery.
  Snapshot Current() const override;

 private:
  void publish(Snapshot s);
  Snapshot normalise(Snapshot s, const Snapshot& start) const;

  std::mutex mu_;  // one recovery at a time
  const std::shared_ptr<PathRecoverer> recoverer_;
  const std::function<base::Time()> now_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<std::shared_ptr<const Snapshot>> current_;
};

}  // namespace qv::recoveryop
