#include "host/overlay/overlay.h"
#include "host/overlay/overlay_internal.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "host/hostnet/private_cidrs.h"

namespace qv::overlay {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const base::IPPrefix& BenchmarkPrefix() {  // 198.18.0.0/15, where tunnels put their own addresses
  static const base::IPPrefix p = *base::IPPrefix::Parse("198.18.0.0/15");
  return p;
}

}  // namespace

std::vector<Tenant> Tenants() {
  // The vendors' own names and addresses; they change now and then.
  Tenant ts;
  ts.Name = "tailscale";
  ts.IfacePrefixes = {"tailscale"};
  ts.OverlayPrefix = hostnet::CGNATPrefix();
  ts.DirectCIDRs = {"100.64.0.0/10"};
  ts.RelayHosts = {"controlplane.tailscale.com"};
  ts.DNSSuffixes = {"ts.net"};
  ts.Resolver = "100.100.100.100";

  Tenant zt;
  zt.Name = "zerotier";
  zt.IfacePrefixes = {"zt"};
  // The five root servers (Los Angeles, Miami, Tokyo, Zurich, San Francisco) and their
  // addresses in the same order, for when the names cannot be resolved.
  zt.RelayHosts = {"root-lax-01.zerotier.com", "root-mia-01.zerotier.com", "root-tok-01.zerotier.com",
                   "root-zrh-01.zerotier.com", "root-alice-sfo-01.zerotier.com"};
  zt.RelayFallbackCIDRs = {"103.195.103.66/32", "84.17.53.155/32", "104.194.8.134/32", "185.152.67.145/32",
                           "79.127.159.187/32"};
  return {ts, zt};
}

bool tenantPresent(const std::vector<std::string>& iface_names, const std::vector<base::IPAddr>& addrs,
                   const Tenant& t) {
  for (const auto& raw : iface_names) {
    std::string name = Lower(Trim(raw));
    if (name.empty()) continue;
    for (const auto& p : t.IfacePrefixes)
      if (name.rfind(p, 0) == 0) return true;
  }
  if (!t.OverlayPrefix) return false;
  for (const auto& a : addrs)
    if (t.OverlayPrefix->Contains(a)) return true;
  return false;
}

std::vector<Tenant> Detect(const std::vector<std::string>& iface_names,
                           const std::vector<base::IPAddr>& addrs) {
  std::vector<Tenant> out;
  for (auto& t : Tenants())
    if (tenantPresent(iface_names, addrs, t)) out.push_back(std::move(t));
  return out;
}

std::vector<SplitRoute> SplitRoutes(const std::vector<Tenant>& tenants) {
  std::vector<SplitRoute> out;
  for (const auto& t : tenants) {
    if (Trim(t.Resolver).empty()) continue;
    for (const auto& s : t.DNSSuffixes) out.push_back({s, t.Resolver});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SplitRoute& a, const SplitRoute& b) { return a.Suffix < b.Suffix; });
  return out;
}

std::vector<std::string> collect(const std::vector<Tenant>& tenants,
                                 const std::function<std::vector<std::string>(const Tenant&)>& pick) {
  std::set<std::string> taken;
  for (const auto& t : tenants)
    for (const auto& raw : pick(t)) {
      std::string s = Trim(raw);
      if (!s.empty()) taken.insert(std::move(s));
    }
  return {taken.begin(), taken.end()};  // std::set orders by bytes
}

bool relayAddressUsable(const base::IPAddr& a) {
  return a.IsValid() && a.IsGlobalUnicast() && !a.IsPrivate() && !hostnet::CGNATPrefix().Contains(a) &&
         !BenchmarkPrefix().Contains(a);
}

std::vector<std::string> RelayBypassCIDRs(const std::vector<Tenant>& tenants, const Resolve& resolve) {
  return collect(tenants, [&](const Tenant& t) -> std::vector<std::string> {
    if (t.RelayFallbackCIDRs.empty()) return {};
    if (!resolve) return t.RelayFallbackCIDRs;
    std::vector<std::string> kept;
    for (const auto& raw : resolve(t.RelayHosts)) {
      base::IPAddr a = raw.Unmap();
      if (!relayAddressUsable(a)) continue;
      kept.push_back(base::IPPrefix(a.WithZone(""), a.BitLen()).String());
    }
    if (kept.empty()) return t.RelayFallbackCIDRs;
    return kept;
  });
}

}  // namespace qv::overlay
