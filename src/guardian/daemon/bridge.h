#pragma once
// The Manager as the local API and the LAN API see it: the lifecycle controller, the
// published intent and the recovery lifecycle. The Manager package knows neither API, so
// the daemon joins them here; every call goes straight through.
#include "guardian/lanapi/lanapi.h"
#include "guardian/localapi/localapi.h"
#include "guardian/manager/manager.h"

namespace qv::daemon {

class ManagerBridge : public localapi::Controller,
                      public localapi::MigrationController,
                      public localapi::UpdateController,
                      public localapi::IntentPublisher,
                      public localapi::RecoveryLifecycle,
                      public localapi::SettingsController,
                      public lanapi::Controller {
 public:
  explicit ManagerBridge(manager::Manager& m) : m_(m) {}

  base::Error Up(const base::Context& ctx) override { return Translate(m_.Up(ctx)); }
  base::Error Down(const base::Context& ctx, const localapi::DownOptions& opts) override {
    return Translate(m_.Down(ctx, opts.MaintenanceStop));
  }
  base::Error Down(const base::Context& ctx) override { return Translate(m_.Down(ctx, false)); }
  guardianapi::Status Status() override { return m_.Status(); }
  base::Error Migrate(const base::Context& ctx, const guardianapi::ValidMigration& req) override {
    return Translate(m_.Migrate(ctx, req.Gateway, req.ServerBypass));
  }

  base::Result<guardianapi::UpdateResult> Update(const base::Context& ctx,
                                                 const guardianapi::UpdateRequest& req) override {
    auto r = m_.Update(ctx, req);
    if (!r.ok()) return Translate(r.error());
    return r;
  }

  // The Manager's refusals as the local API tells them apart: the error keeps its text and
  // its causes, and also reaches the API's own sentinel (or update error).
  static base::Error Translate(const base::Error& e);

  std::optional<localapi::PublishedIntent> PublishedIntent() override;

  base::Result<std::string> RestartCoreForSettings(const base::Context& ctx) override {
    return m_.RestartCoreForSettings(ctx);
  }

  void BeginRecoveryShutdown() override { m_.BeginRecoveryShutdown(); }
  base::Error WaitForRecoveries(const base::Context& ctx) override { return m_.WaitForRecoveries(ctx); }

 private:
  manager::Manager& m_;
};

}  // namespace qv::daemon
