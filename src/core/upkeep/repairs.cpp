#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "core/upkeep/upkeep.h"
#include "core/upkeep/upkeep_internal.h"

namespace qv::upkeep {

using base::Error;
using control::RefollowOutcome;
using control::RefollowResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRefollowAfterUnhealthy = std::chrono::seconds(120);
constexpr auto kRefollowSpacing = std::chrono::seconds(300);

bool unsettled(const RepairDeps& d) {
  return d.Unsettled && d.Unsettled();
}

// Prepares and applies a re-capture; the revert is not kept: a repair is not armed and
// cannot be rolled back.
Error recaptureNow(const RepairDeps& d, const base::Context& ctx, base::FormatString<Error> prepareFmt,
                   base::FormatString<Error> applyFmt) {
  if (!d.Recapture)
    return base::Errorf(prepareFmt, base::New("route re-capture unavailable: not wired in this Core"));
  auto change = d.Recapture(ctx);
  if (!change.ok()) return base::Errorf(prepareFmt, change.error());
  if (!change->Apply) return {};
  if (Error e = change->Apply()) return base::Errorf(applyFmt, e);
  return {};
}

}  // namespace

RefollowResult refollowServerBypass(const RepairDeps& d, const base::Context& ctx,
                                    const std::vector<std::string>& links) {
  if (!d.Refresh) return {RefollowOutcome::kNotAttempted, {}};
  {
    std::unique_lock<std::mutex> lk;
    if (d.Lock) lk = std::unique_lock(*d.Lock);
    if (unsettled(d)) return {RefollowOutcome::kNotAttempted, {}};
    auto changed = d.Refresh(ctx, links);
    if (!changed.ok())
      return {RefollowOutcome::kChecked, base::Errorf("re-resolving the server bypass: %w", changed.error())};
    if (!*changed) return {RefollowOutcome::kChecked, {}};
    if (Error e = recaptureNow(d, ctx, "preparing to reinstall the bypass routes: %w",
                               "reinstalling the bypass routes: %w"))
      return {RefollowOutcome::kChecked, e};
  }
  base::LogLine(
      "server_bypass_refollow: the server's address changed, the bypass was reinstalled, and the transport "
      "is "
      "being rebuilt");
  Error e = d.Reconnect ? d.Reconnect(ctx) : base::New("transport rebuild unavailable: not wired in this Core");
  if (e)
    return {RefollowOutcome::kSwitched,
            base::Errorf("the bypass was reinstalled, but rebuilding the transport failed (the tunnel's own "
                         "reconnect keeps going): %w",
                         e)};
  return {RefollowOutcome::kSwitched, {}};
}

Error reinstallRoutesIfNotReady(const RepairDeps& d, const base::Context& ctx,
                                const std::function<bool()>& ready) {
  if (ready && ready()) return base::New("the capture routes are already marked installed; nothing to do");
  if (unsettled(d))
    return base::New("a server change is waiting for confirmation; not touching the routes until it settles");
  if (Error e = recaptureNow(d, ctx, "preparing to reinstall the routes: %w", "reinstalling the routes: %w"))
    return e;
  if (ready && !ready())
    return base::New("the reinstall reported success but the routes are still not marked installed");
  return {};
}

Error reassertRoutes(const RepairDeps& d, const base::Context& ctx) {
  if (unsettled(d)) return {};
  return recaptureNow(d, ctx, "preparing to reinstall the routes: %w", "reinstalling the routes: %w");
}

control::Repairs NewRepairs(RepairDeps d) {
  auto deps = std::make_shared<const RepairDeps>(std::move(d));
  control::Repairs r;
  r.RefollowServerBypass = [deps](const base::Context& ctx, const std::vector<std::string>& links) {
    return refollowServerBypass(*deps, ctx, links);
  };
  r.ReinstallRoutesIfNotReady = [deps](const base::Context& ctx, std::function<bool()> ready) {
    return reinstallRoutesIfNotReady(*deps, ctx, ready);
  };
  r.ReassertRoutes = [deps](const base::Context& ctx) { return reassertRoutes(*deps, ctx); };
  return r;
}

void WatchServerBypass(const std::function<bool()>& healthy, const std::function<RefollowResult()>& refollow,
                       const capture::TickFunc& nextTick) {
  if (!healthy || !refollow) return;
  std::optional<Clock::time_point> unhealthySince, lastAttempt;
  while (auto now = nextTick()) {
    if (healthy()) {
      unhealthySince.reset();
      continue;
    }
    if (!unhealthySince) unhealthySince = *now;
    if (*now - *unhealthySince < kRefollowAfterUnhealthy) continue;
    if (lastAttempt && *now - *lastAttempt < kRefollowSpacing) continue;
    RefollowResult r = refollow();
    lastAttempt = *now;
    if (r.Err) {
      base::Logf("server_bypass_refollow failed (the bypass is left as it was): %v", r.Err);
    } else if (r.Outcome == RefollowOutcome::kSwitched) {
      base::LogLine("server_bypass_refollow switched to the server's new address");
    }
  }
}

}  // namespace qv::upkeep
