#include <regex>

#include "base/format.h"
#include "base/log.h"
#include "guardian/guardianapi/wire.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using base::Error;

namespace {

std::string UpdateErrorText(const std::string& code, const Error& cause) {
  return cause ? code + ": " + cause.Message() : code;
}

}  // namespace

UpdateError::UpdateError(std::string code, base::Error cause, std::string startFailure)
    : ErrorRep(UpdateErrorText(code, cause)), Code(std::move(code)), StartFailure(std::move(startFailure)) {
  if (cause) Causes = {cause};
}

Error NewUpdateError(const std::string& code, Error cause) {
  return Error(std::make_shared<UpdateError>(code, std::move(cause)));
}

Error WithStartFailure(const Error& err, const std::string& code) {
  if (code.empty()) return err;
  const UpdateError* u = base::As<UpdateError>(err);
  if (!u) return err;
  auto copy = std::make_shared<UpdateError>(*u);
  copy->StartFailure = code;
  return Error(copy);
}

std::string SafeUpdateCode(const std::string& code) {
  static const std::regex kSafe("^[a-z][a-z0-9_.-]{0,127}$");
  if (code.empty() || std::regex_match(code, kSafe)) return code;
  return "update_failed";
}

Error Manager::AcquireUpdateOperation(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(updateSlotMu_);
    updateSlotCv_.notify_all();
  });
  std::unique_lock lock(updateSlotMu_);
  updateSlotCv_.wait(lock, [&] { return updateSlotFree_ || ctx.Done(); });
  bool got = updateSlotFree_ && !ctx.Done();
  if (got) updateSlotFree_ = false;
  lock.unlock();
  ctx.RemoveOnDone(id);
  if (!got) return ctx.Err();
  return {};
}

void Manager::ReleaseUpdateOperation() {
  {
    std::lock_guard lock(updateSlotMu_);
    updateSlotFree_ = true;
  }
  updateSlotCv_.notify_all();
}

base::Result<guardianapi::UpdateResult> Manager::Update(const base::Context& ctx,
                                                        const guardianapi::UpdateRequest& req) {
  auto valid = guardianapi::ValidateUpdateRequest(req);
  if (!valid.ok()) return NewUpdateError("update_metadata_invalid");
  FenceScope fence(*this, false);
  if (Error e = AcquireUpdateOperation(ctx)) return e;
  struct UpdateSlot {
    Manager* m;
    ~UpdateSlot() { m->ReleaseUpdateOperation(); }
  } updateSlot{this};
  auto slot = HoldMutation(ctx);
  if (!slot.ok()) return slot.error();
  if (recoveryBlocked_) return ErrStartupRecoveryIncomplete;
  if (updateAttentionBlocked_) return ErrUpdateNeedsAttention;
  guardianapi::Status s = Status();
  guardianapi::UpdateResult result;
  result.FromVersion = valid->FromVersion;
  result.ToVersion = valid->ToVersion;
  result.Phase = s.Phase;
  result.ProtectionState = s.ProtectionState;
  const state::Paths paths = opts_.UpdateStore ? opts_.UpdateStore->GuardianPaths() : state::Paths{};
  if (!opts_.UpdateStore || !opts_.UpdatePreparer || paths.Staging.empty() || paths.Snapshots.empty())
    return NewUpdateError("update_unavailable");
  // No edition supplies a hook yet; one that does brings the transaction with it.
  return NewUpdateError("update_unavailable");
}

barrier::BarrierContext Manager::WithTodaysGateway(const base::Context& ctx,
                                                   const barrier::BarrierContext& bc) {
  if (bc.ServerBypass.empty()) return bc;
  auto gw = gatewayProvider_(ctx);
  if (gw.ok() && !gw->empty()) {
    if (*gw != bc.Gateway)
      base::Logf("guardian_update_recovery_gateway source=discovered gateway=%s persisted=%s", *gw,
                 bc.Gateway);
    barrier::BarrierContext out = bc;
    out.Gateway = *gw;
    return out;
  }
  base::Logf("guardian_update_recovery_gateway source=persisted gateway=%s err=%s", bc.Gateway,
             gw.ok() ? std::string() : gw.error().Message());
  return bc;
}

Error Manager::recoverUpdateLocked(const base::Context&) {
  if (!opts_.UpdateStore || !opts_.UpdatePreparer) return {};
  // A hook would settle the journal here; no edition supplies one.
  return {};
}

}  // namespace qv::manager
