/*
 * Builds a complete router from configuration and list lines. Direct and proxy entries are first
 * split into domains and prefixes, separately for user and shared rules, and each group becomes
 * its own set in the router. The sets whose errors are passed on are built before the router
 * exists, so a failed build returns no half-filled one. Each set is handed over as a shared
 * pointer to const.
 */
#include "core/routerbuild/routerbuild.h"
#include "core/routerbuild/routerbuild_internal.h"

#include "base/strings.h"
#include "host/hostnet/private_cidrs.h"
#include "model/policy/policy.h"

namespace qv::routerbuild {

namespace {

std::string trim(const std::string& s) {
  return std::string(base::TrimSpace(s));
}

void splitInto(const std::vector<std::string>& entries, std::vector<std::string>& domains,
               std::vector<std::string>& cidrs) {
  for (const auto& e : entries) {
    if (auto p = policy::RuleCIDR(e)) {
      cidrs.push_back(p->String());
    } else {
      domains.push_back(e);
    }
  }
}

template <class T>
std::shared_ptr<const T> share(T v) {
  return std::make_shared<const T>(std::move(v));
}

}  // namespace

SplitRules splitRules(const std::vector<config::Rule>& rules) {
  SplitRules out;
  for (const auto& r : rules) {
    splitInto(r.Direct, out.DirectDomains, out.DirectCIDRs);
    splitInto(r.Proxy, out.ProxyDomains, out.ProxyCIDRs);
  }
  return out;
}

base::Result<std::shared_ptr<route::Router>> Build(const config::Config& cfg,
                                                   const std::vector<std::string>& chinaDomainLines,
                                                   const std::vector<std::string>& chinaCIDRLines) {
  auto user = splitRules(cfg.Rules);
  auto shared = splitRules(cfg.SharedRules);
  // An error from this set, the private set or the egress set ends the build.
  auto chinaCIDR = route::NewCIDRSet(chinaCIDRLines);
  if (!chinaCIDR.ok()) return chinaCIDR.error();
  std::vector<std::string> privateLines;
  for (auto p : hostnet::PrivateIPv4CIDRs) privateLines.emplace_back(p);
  auto privateSet = route::NewCIDRSet(privateLines);
  if (!privateSet.ok()) return privateSet.error();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& r : cfg.Rules) {
    std::string via = trim(r.Via);
    if (via.empty()) continue;
    for (const auto& c : r.CIDR) pairs.emplace_back(via, trim(c));
  }
  auto egress = route::NewEgressSet(pairs);
  if (!egress.ok()) return egress.error();

  // These lines were already parsed and rewritten by splitInto. If a set still can't be built, an
  // empty one takes its place, so the router's pointer is never null.
  auto cidr = [](const std::vector<std::string>& lines) -> std::shared_ptr<const route::CIDRSet> {
    auto s = route::NewCIDRSet(lines);
    return share(s.ok() ? std::move(s).value() : route::CIDRSet{});
  };
  auto r = std::make_shared<route::Router>();
  r->UserDirect = share(route::NewDomainSet(user.DirectDomains));
  r->UserProxy = share(route::NewDomainSet(user.ProxyDomains));
  r->UserEgress = share(std::move(egress).value());
  r->UserDirectIP = cidr(user.DirectCIDRs);
  r->UserProxyIP = cidr(user.ProxyCIDRs);
  r->SharedDirect = share(route::NewDomainSet(shared.DirectDomains));
  r->SharedProxy = share(route::NewDomainSet(shared.ProxyDomains));
  r->SharedDirectIP = cidr(shared.DirectCIDRs);
  r->SharedProxyIP = cidr(shared.ProxyCIDRs);
  r->PrivateDirect = share(std::move(privateSet).value());
  r->ChinaDomain = share(route::NewDomainSet(chinaDomainLines));
  r->ChinaCIDR = share(std::move(chinaCIDR).value());
  r->GlobalProxy = false;
  return r;
}

}  // namespace qv::routerbuild
