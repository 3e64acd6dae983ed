/*
 * Keeps one Status under a mutex, which Up, Down and the setters change and Status() copies out,
 * so a route's before and after readings differ as they would in use. A test sets the public knobs
 * first, sends a request, then reads the counters and the recorded arguments. To hold an up open,
 * it sets BlockUp, starts the request on another thread, calls WaitEntered, does its checks and
 * then calls Release. The two flags behind that are never reset, so one object can hold an up open
 * once.
 */
#pragma once
// A Manager stand-in for the route tests: it keeps a Status the way the Manager does and
// answers every controller interface, with knobs for failures and for holding an up open.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "guardian/localapi/localapi.h"

namespace qv::localapi::testing {

class FakeManager : public Controller,
                    public MigrationController,
                    public UpdateController,
                    public PathRecoveryController,
                    public FailedRecoveryRetirer,
                    public IntentPublisher,
                    public RecoveryLifecycle,
                    public PathRecoveryLifecycle,
                    public SettingsController {
 public:
  std::string RestartAnswer = "now";
  base::Error RestartErr;
  std::atomic<int> Restarts{0};
  base::Error UpErr;
  // Chooses between the two kinds of failure a route must tell apart: one that left a code in the
  // status and one that did not.
  bool UpRecordsLastError = false;
  std::atomic<int> Ups{0}, Downs{0};
  DownOptions LastDown;
  guardianapi::ValidMigration Migrated;
  std::string UpdateStartFailure;
  std::string RecoveryReason;
  base::Error RecoveryErr;
  guardianapi::RecoverySnapshot Recovery = guardianapi::IdleRecoverySnapshot();
  std::string Retired;
  std::optional<localapi::PublishedIntent> Intent;
  std::atomic<bool> RecoveryShutdown{false};
  std::atomic<bool> BlockUp{false};

  // Counts the call before it can block or fail, so Ups includes attempts that did not succeed.
  base::Error Up(const base::Context& ctx) override {
    ++Ups;
    if (BlockUp) {
      std::unique_lock lock(mu_);
      // Set under the mutex before the wait, so WaitEntered returns once this call is committed to
      // waiting. The wait gives up the mutex, which leaves Status() and Release() usable
      // meanwhile.
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    // Checked after the block, so a test can show whether the context given to Up ended while it
    // was held.
    if (ctx.Done()) return ctx.Err();  // a half-done change abandoned
    std::lock_guard lock(mu_);
    if (UpErr) {
      if (UpRecordsLastError) {
        status_.LastError = "core_start_failed";
        // The generation has to move with the error, because FailureCodeForError takes LastError
        // as this request's own when the generation differs from the one read before.
        ++status_.LastErrorGeneration;
      }
      return UpErr;
    }
    status_.Desired = "on";
    status_.Phase = "committed";
    status_.ProtectionState = "protected";
    return {};
  }
  base::Error Down(const base::Context&, const DownOptions& opts) override {
    ++Downs;
    std::lock_guard lock(mu_);
    LastDown = opts;
    // A maintenance stop ends protection but leaves the desired state, so "on" stays "on" with
    // protection "off".
    if (!opts.MaintenanceStop) status_.Desired = "off";
    status_.Phase = "idle";
    status_.ProtectionState = "off";
    return {};
  }
  guardianapi::Status Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void SetDesired(const std::string& d) {
    std::lock_guard lock(mu_);
    status_.Desired = d;
  }
  void SetProtected() {
    std::lock_guard lock(mu_);
    status_.Desired = "on";
    status_.ProtectionState = "protected";
  }
  base::Error Migrate(const base::Context&, const guardianapi::ValidMigration& req) override {
    Migrated = req;
    return {};
  }
  base::Result<guardianapi::UpdateResult> Update(const base::Context&,
                                                 const guardianapi::UpdateRequest&) override {
    // Fails on each call; UpdateStartFailure travels inside the error, so a test can choose which
    // start failure the route sees.
    return base::MakeError<UpdateError>("update_unavailable", "update_unavailable", UpdateStartFailure);
  }
  guardianapi::RecoverySnapshot CurrentPathRecovery() override { return Recovery; }
  // Answers with an accepted snapshot but leaves Recovery unchanged, so the current recovery stays
  // what the test set.
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& r) override {
    if (RecoveryErr) return RecoveryErr;
    RecoveryReason = r.Reason;
    guardianapi::RecoverySnapshot s;
    s.RecoveryID = "recovery-7";
    s.State = "accepted";
    s.Stage = "queued";
    s.Reason = r.Reason;
    // Text that the route is expected to keep out of its answer by redacting the snapshot.
    s.Detail = "internal detail";
    return s;
  }
  void RetireFailedPathRecovery(const std::string& id) override {
    Retired = id;
    Recovery = guardianapi::IdleRecoverySnapshot();
  }
  std::optional<localapi::PublishedIntent> PublishedIntent() override { return Intent; }
  void BeginRecoveryShutdown() override { RecoveryShutdown = true; }
  base::Error WaitForRecoveries(const base::Context&) override { return {}; }
  void BeginPathRecoveryShutdown() override {}
  base::Error WaitForPathRecoveries(const base::Context&) override { return {}; }

  base::Result<std::string> RestartCoreForSettings(const base::Context&) override {
    ++Restarts;
    if (RestartErr) return RestartErr;
    return RestartAnswer;
  }

  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  guardianapi::Status status_;
};

}  // namespace qv::localapi::testing
