/*
 * Builds the DNS side of one run in a fixed order: server host, transport addresses, fake-IP pool
 * and responder first, then static records, the optional listener, split routes and the filter.
 * Each step fills fields of one RunDNS, and the static records, the split routes and the filter
 * all receive the same SplitDirect set through one wrapper. The listener is the last step that can
 * fail, so an error return leaves no listener open. Optional callbacks are skipped when unset, but
 * DirectDialer is needed as soon as there is a split route or a filter.
 */
#include "core/rundns/rundns.h"
#include "core/rundns/rundns_internal.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "core/startfailure/startfailure.h"
#include "model/route/route.h"
#include "outbound/tunnel/kinds.h"

namespace qv::rundns {

namespace {

using startfailure::ErrConfigUnusable;
using startfailure::TaggedStartFailure;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A host with a colon (an IPv6 literal) goes in brackets.
std::string WithPort(const std::string& host, const std::string& port) {
  return base::JoinHostPort(host, port);
}

}  // namespace

std::string normalizeDNSServerAddr(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) return t;
  if (auto hp = base::SplitHostPort(t); hp.ok())
    return WithPort(hp->first, hp->second.empty() ? "53" : hp->second);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  return WithPort(t, "53");
}

namespace {

// The responder's split routes: one per rule, then one per overlay route (the suffix and
// every name under it, resolved by the overlay's resolver).
std::vector<dns::SplitRoute> buildSplitRoutes(const std::vector<config::SplitRule>& rules,
                                              const std::vector<overlay::SplitRoute>& overlays) {
  std::vector<dns::SplitRoute> out;
  for (const auto& r : rules)
    out.push_back({std::make_shared<route::DomainSet>(route::NewDomainSet(r.Domains)), r.Servers});
  // The suffix is listed beside its wildcard so that ts.net itself matches as well as the names
  // under it. Only overlay resolvers are normalised here; a rule's servers go in as configured.
  for (const auto& o : overlays)
    out.push_back({std::make_shared<route::DomainSet>(route::NewDomainSet({"*." + o.Suffix, o.Suffix})),
                   {normalizeDNSServerAddr(o.Resolver)}});
  return out;
}

}  // namespace

base::Result<RunDNS> PrepareRunDNS(const config::Config& cfg, const std::string& listenAddr,
                                   const RunDNSDeps& deps) {
  RunDNS d;
  // 1. The server's host.
  auto host = tunnel::ServerHost(cfg.Server);
  if (!host.ok())
    return TaggedStartFailure(base::Errorf("resolving the server IP: %w", host.error()), ErrConfigUnusable);
  d.ServerHost = *host;

  // 2. The transport servers' addresses, as the server bypass resolved them.
  if (deps.ResolveServers) {
    auto st = deps.ResolveServers();
    // Passed on untagged, unlike the configuration errors around it.
    if (!st.ok()) return st.error();
    d.ServerStatic = std::move(*st);
  }

  // 3. A UDP transport of its own.
  d.UDPEnabled = !cfg.UDP.Transport.empty() && cfg.UDP.Mode == "proxy";

  // 4, 5. The pool and the responder.
  auto pool = fakeip::New(cfg.DNS.FakeipCIDR);
  if (!pool.ok())
    return TaggedStartFailure(base::Errorf("building the fake-IP pool: %w", pool.error()), ErrConfigUnusable);
  d.Pool = *pool;
  d.SplitDirect = std::make_shared<splitdns::Set>();
  d.Server = std::make_shared<dns::Server>(dns::FakePoolOf(d.Pool));
  auto direct = dns::DirectSetOf(d.SplitDirect);

  // 6, 7, 8. Hosts overrides over the servers' own records.
  auto overrides = cfg.HostOverrides();
  if (!overrides.ok())
    return TaggedStartFailure(base::Errorf("applying the hosts overrides: %w", overrides.error()),
                              ErrConfigUnusable);
  std::vector<std::string> serverHosts;
  for (const auto& [host, addrs] : d.ServerStatic) serverHosts.push_back(host);
  // An override for a transport server's own host lands in Ignored, so the addresses resolved at
  // start stay in force for it.
  const auto split = config::SplitHostOverrides(serverHosts, *overrides);
  for (const auto& name : split.Ignored)
    base::Logf("hosts_override_ignored host=%s reason=transport_server", name);
  d.StaticA = d.ServerStatic;
  for (const auto& [name, addr] : split.Applied) {
    base::Logf("hosts_override_applied host=%s addr=%s", name, addr.String());
    // Replaces the whole list, so an overridden name has exactly one address.
    d.StaticA[name] = {addr.String()};
  }
  d.Server->SetStaticA(d.StaticA, direct);

  // 9. The optional listener.
  if (!listenAddr.empty()) {
    auto l = dns::ListenUDP(deps.Executor, listenAddr, d.Server);
    if (!l.ok()) return l.error();
    d.Listener = *l;
    d.Listening = true;
    // The undo step holds its own shared_ptr, so it can close the listener whatever becomes of d.
    if (deps.RegisterUndo) deps.RegisterUndo("close DNS listener", [l = d.Listener] { l->Close(); });
    // Logs the bound address, not listenAddr: with port 0 the system picks the real port.
    base::Logf("local DNS listening on udp://%s", d.Listener->LocalAddr());
  }

  // 10, 11. Overlays and the machine's own domain.
  d.Overlays = deps.Overlays;
  auto overlayRoutes = overlay::SplitRoutes(d.Overlays);
  std::vector<config::SplitRule> rules = cfg.DNS.Split;
  if (deps.MachineSplit)
    for (auto& r : deps.MachineSplit()) rules.push_back(std::move(r));

  // 12. Split DNS.
  if (!rules.empty() || !overlayRoutes.empty()) {
    auto routes = buildSplitRoutes(rules, overlayRoutes);
    for (const auto& o : overlayRoutes)
      base::Logf("overlay coexistence: *.%s is resolved by %s", o.Suffix, normalizeDNSServerAddr(o.Resolver));
    // Counted before the move empties routes. It covers configured, machine and overlay routes
    // together.
    size_t n = routes.size();
    d.Server->SetSplit(std::move(routes), dns::NewUDPForwarder(deps.DirectDialer()), direct);
    base::Logf("split-DNS enabled: %d rule(s)", n);
  }

  // 13. Local and reverse-lookup names skip the fake addresses.
  if (!cfg.DNS.FakeipFilter.empty()) {
    std::string upstream = cfg.DNS.China;
    if (!base::SplitHostPort(upstream).ok()) upstream = base::JoinHostPort(upstream, "53");
    d.Server->SetFakeipFilter(cfg.DNS.FakeipFilter, upstream, dns::NewUDPForwarder(deps.DirectDialer()),
                              direct);
    base::Logf("fake-ip-filter enabled: %d entr(ies) (local and reverse-lookup domains skip fake-IP)",
               cfg.DNS.FakeipFilter.size());
  }
  return d;
}

}  // namespace qv::rundns
