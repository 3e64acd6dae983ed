#include <algorithm>
#include <chrono>

#include "core/overlaybypass/overlaybypass.h"
#include "core/upkeep/upkeep.h"
#include "model/policy/policy.h"

namespace qv::upkeep {

namespace {

constexpr auto kGuardEvery = std::chrono::seconds(15);
constexpr auto kCollectBudget = std::chrono::seconds(4);

std::vector<std::string> tenantNames(const std::vector<overlay::Tenant>& tenants) {
  std::vector<std::string> names;
  for (const auto& t : tenants) names.push_back(t.Name);
  return names;
}

}  // namespace

std::vector<base::IPPrefix> RoutedAroundOf(const std::vector<std::string>& serverBypass,
                                           const std::vector<std::string>& userBypass) {
  std::vector<base::IPPrefix> out;
  for (const auto* list : {&serverBypass, &userBypass})
    for (const auto& text : *list)
      if (auto p = policy::RuleCIDR(text)) out.push_back(*p);
  return out;
}

NetworkGuard::NetworkGuard(RoutedAroundFunc routedAround, NetworkGuardDeps deps)
    : routedAround_(routedAround ? std::move(routedAround) : [] { return std::vector<base::IPPrefix>{}; }),
      deps_(std::move(deps)) {
  if (!deps_.Detect) deps_.Detect = overlaybypass::DetectOverlayTenants;
  value_.store(std::make_shared<const std::vector<status::Warning>>());
}

std::vector<status::Warning> NetworkGuard::Warnings() const {
  auto v = value_.load();
  return v ? *v : std::vector<status::Warning>{};
}

void NetworkGuard::Refresh(const base::Context& ctx) {
  std::vector<status::Warning> next;
  if (deps_.Collect) {
    auto [budget, cancel] = base::WithTimeout(ctx, kCollectBudget);
    next = deps_.Collect(budget, routedAround_);
    cancel({});
  }
  const std::vector<std::string> present = tenantNames(deps_.Detect());
  std::call_once(baselineOnce_, [&] { baseline_ = present; });
  status::Warning late;
  overlaybypass::LateTenantWarning(overlaybypass::TenantsAppearedSince(baseline_, present), late);
  if (!late.Name.empty()) next.push_back(std::move(late));
  value_.store(std::make_shared<const std::vector<status::Warning>>(std::move(next)));
}

std::shared_ptr<NetworkGuard> StartNetworkGuard(const base::Context& ctx, RoutedAroundFunc routedAround,
                                                NetworkGuardDeps deps) {
  auto start = deps.Start;
  capture::TickFunc ticks = deps.Ticks ? deps.Ticks : capture::PeriodicTicker(ctx, kGuardEvery);
  auto guard = std::make_shared<NetworkGuard>(std::move(routedAround), std::move(deps));
  guard->Refresh(ctx);
  if (start)
    start([guard, ticks](const base::Context& c) {
      while (ticks()) guard->Refresh(c);
    });
  return guard;
}

}  // namespace qv::upkeep
