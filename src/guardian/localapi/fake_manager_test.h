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
  std::string restart_answer = "now";
  base::Error restart_err;
  std::atomic<int> restarts{0};
  base::Error up_err;
  bool up_records_last_error = false;
  std::atomic<int> ups{0}, downs{0};
  DownOptions last_down;
  guardianapi::ValidMigration migrated;
  std::string update_start_failure;
  std::string recovery_reason;
  base::Error recovery_err;
  guardianapi::RecoverySnapshot recovery = guardianapi::IdleRecoverySnapshot();
  std::string retired;
  std::optional<localapi::PublishedIntent> intent;
  std::atomic<bool> recovery_shutdown{false};
  std::atomic<bool> block_up{false};

  base::Error Up(const base::Context& ctx) override {
    ++ups;
    if (block_up) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (ctx.Done()) return ctx.Err();  // a half-done change abandoned
    std::lock_guard lock(mu_);
    if (up_err) {
      if (up_records_last_error) {
        status_.LastError = "core_start_failed";
        ++status_.LastErrorGeneration;
      }
      return up_err;
    }
    status_.Desired = "on";
    status_.Phase = "committed";
    status_.ProtectionState = "protected";
    return {};
  }
  base::Error Down(const base::Context&, const DownOptions& opts) override {
    ++downs;
    std::lock_guard lock(mu_);
    last_down = opts;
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
    migrated = req;
    return {};
  }
  base::Result<guardianapi::UpdateResult> Update(const base::Context&,
                                                 const guardianapi::UpdateRequest&) override {
    return base::MakeError<UpdateError>("update_unavailable", "update_unavailable", update_start_failure);
  }
  guardianapi::RecoverySnapshot CurrentPathRecovery() override { return recovery; }
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& r) override {
    if (recovery_err) return recovery_err;
    recovery_reason = r.Reason;
    guardianapi::RecoverySnapshot s;
    s.RecoveryID = "recovery-7";
    s.State = "accepted";
    s.Stage = "queued";
    s.Reason = r.Reason;
    s.Detail = "internal detail";
    return s;
  }
  void RetireFailedPathRecovery(const std::string& id) override {
    retired = id;
    recovery = guardianapi::IdleRecoverySnapshot();
  }
  std::optional<localapi::PublishedIntent> PublishedIntent() override { return intent; }
  void BeginRecoveryShutdown() override { recovery_shutdown = true; }
  base::Error WaitForRecoveries(const base::Context&) override { return {}; }
  void BeginPathRecoveryShutdown() override {}
  base::Error WaitForPathRecoveries(const base::Context&) override { return {}; }

  base::Result<std::string> RestartCoreForSettings(const base::Context&) override {
    ++restarts;
    if (restart_err) return restart_err;
    return restart_answer;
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
