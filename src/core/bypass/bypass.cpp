/*
 * Turns the server links of a configuration into the address list that must stay outside the
 * tunnel, and keeps that list current during a run. Links are gathered and marked required or
 * optional, their hosts are resolved into a table plus a flat address list, and the addresses
 * become host prefixes with extra ranges appended. Wiring fills a shared store from a start-up
 * table and returns a refresh function that repeats this work on the configuration as it is on
 * disk. A refresh works on snapshots of the store and replaces its contents after the last step
 * that can return an error.
 */
#include "core/bypass/bypass.h"
#include "core/bypass/bypass_internal.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "model/yamldoc/yamldoc.h"
#include "outbound/tunnel/kinds.h"

namespace qv::bypass {

using base::Error;
using base::Errorf;
using base::IPAddr;
using base::Result;

namespace {

// Applies whenever the refresher's timeout is zero or negative, which is the case for WireBypass
// since it leaves that field at its default.
constexpr base::Duration kDefaultRefreshTimeout = std::chrono::seconds(5);

// "a.b.c.d/32" or "x::y/128" (unmapped first).
std::string hostPrefix(const IPAddr& a) {
  const IPAddr u = a.Unmap().WithZone("");
  return u.String() + (u.Is4() ? "/32" : "/128");
}

// A literal address host, brackets allowed, unmapped.
std::optional<IPAddr> literal(const std::string& host) {
  std::string_view h = host;
  // The size test comes first because front() and back() need a non-empty view. "[2001:db8::5]" is
  // parsed as 2001:db8::5.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = IPAddr::Parse(h);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

// Keeps the first occurrence and its position; the linear search is meant for short lists.
// Equality is textual, so two spellings of one range would both stay.
void appendOnce(std::vector<std::string>& out, const std::string& text) {
  if (text.empty()) return;
  if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
}

// Server prefixes come first, in the order of addrs, and the extra ranges follow. An extra equal
// to a server prefix is dropped, and an absent extra function adds nothing.
std::vector<std::string> withExtras(const std::vector<IPAddr>& addrs, const ExtraCIDRsFunc& extra) {
  std::vector<std::string> out;
  for (const auto& a : addrs) appendOnce(out, hostPrefix(a));
  if (extra)
    for (const auto& c : extra()) appendOnce(out, c);
  return out;
}

std::vector<std::string> ipv4HostPrefixes(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    const IPAddr u = a.Unmap();
    if (u.Is4()) appendOnce(out, u.String() + "/32");
  }
  return out;
}

// Order matters here, unlike in equalStringSets: the same endpoints in another order count as
// different.
bool sameEndpoints(const std::vector<gateway::ServerEndpoint>& a,
                   const std::vector<gateway::ServerEndpoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Addr != b[i].Addr || a[i].Proto != b[i].Proto || a[i].Port != b[i].Port) return false;
  return true;
}

}  // namespace

// A non-empty server list decides alone; the single server, the transports and the UDP transport
// are then not consulted. With no current server, none of the listed links is required.
std::vector<BypassLink> BypassLinks(const config::Config& cfg) {
  std::vector<BypassLink> out;
  if (!cfg.Servers.empty()) {
    const auto current = cfg.CurrentServer();
    for (const auto& s : cfg.Servers) {
      const bool req = current && current->Name == s.Name;
      out.push_back({s.Link, req});
      if (!s.UDP.empty()) out.push_back({s.UDP, req});
    }
    return out;
  }
  // A configuration read by Parse always lists its server among the transports; one made
  // in code may name only the server.
  if (cfg.Transports.empty() && !cfg.Server.empty()) out.push_back({cfg.Server, true});
  for (const auto& t : cfg.Transports) out.push_back({t, true});
  if (!cfg.UDP.Transport.empty() && cfg.UDP.Mode == "proxy") out.push_back({cfg.UDP.Transport, true});
  return out;
}

std::vector<BypassLink> unionRequired(const std::vector<BypassLink>& links,
                                      const std::vector<std::string>& inUse) {
  // With nothing in use, the required marks set by BypassLinks stand as they are.
  if (inUse.empty()) return links;
  std::vector<BypassLink> out = links;
  for (auto& l : out)
    if (std::find(inUse.begin(), inUse.end(), l.Link) != inUse.end()) l.Required = true;
  for (const auto& u : inUse) {
    if (u.empty()) continue;
    bool present = false;
    for (const auto& l : out) present = present || l.Link == u;
    // Appending to the list being searched is what makes a repeated in-use link go in once: for
    // {"w", "w"} the second pass finds the first entry.
    if (!present) out.push_back({u, true});
  }
  return out;
}

namespace {

// The resolution. A host that is a literal address is used as it is; a host already in
// the table is resolved once. A host that does not resolve keeps its addresses from
// previous when it is not an in-use host (logged); otherwise it fails its link. A
// required link's failure ends the resolution; any other is logged and skipped.
// Errors: "getting the transport server: %w", "the transport server %q could not be
// resolved to an IP (the bypass needs one, or the tunnel loops back on itself)", "no
// transport server IP could be resolved (the bypass needs one)".
Result<ResolvedBypass> resolveServerBypassRetaining(const config::Config& cfg,
                                                    const std::vector<std::string>& inUse,
                                                    const LookupFunc& lookup, const ServerTable& previous) {
  // Hosts are collected rather than links because addresses are kept per host. If the link in use
  // and another link differ only in port, the old addresses are refused for both.
  std::set<std::string> inUseHosts;
  for (const auto& l : inUse) {
    if (l.empty()) continue;
    // A link in use that gives no host is passed over here without an error; unionRequired has
    // made it required, so the loop below reports it.
    if (auto h = tunnel::ServerHost(l); h.ok()) inUseHosts.insert(*h);
  }
  ResolvedBypass out;
  for (const auto& link : unionRequired(BypassLinks(cfg), inUse)) {
    Error failure;
    auto host = tunnel::ServerHost(link.Link);
    if (!host.ok()) {
      failure = Errorf("getting the transport server: %w", host.error());
    } else if (out.Servers.count(*host)) {
      // The host already has its addresses from an earlier link, so they are not added to the flat
      // list twice. A host that failed is not in the table, so a later link to it asks again.
      continue;
    } else {
      std::vector<IPAddr> addrs;
      if (auto lit = literal(*host))
        addrs = {*lit};
      else if (lookup)
        addrs = lookup(*host);
      if (!addrs.empty()) {
        out.Servers[*host] = addrs;
        out.Addrs.insert(out.Addrs.end(), addrs.begin(), addrs.end());
        continue;
      }
      // Old addresses are used when the host has a non-empty entry and is not in use. This holds
      // for a required link as well: the current server keeps its addresses if the run is using a
      // different one.
      auto prev = previous.find(*host);
      if (prev != previous.end() && !prev->second.empty() && !inUseHosts.count(*host)) {
        base::Logf(
            "bypass refresh: %q did not resolve this round, so the previously resolved address is kept "
            "(dropping out "
            "of the bypass would loop the tunnel)",
            *host);
        out.Servers[*host] = prev->second;
        out.Addrs.insert(out.Addrs.end(), prev->second.begin(), prev->second.end());
        continue;
      }
      failure = Errorf(
          "the transport server %q could not be resolved to an IP (the bypass needs one, or the tunnel loops "
          "back on "
          "itself)",
          *host);
    }
    // Returning here discards what has been resolved so far, so a caller gets either a complete
    // result or an error.
    if (link.Required) return failure;
    base::Logf(
        "skipping a server bypass (it is not the selected one and cannot be switched to right now): %v",
        failure);
  }
  // Reached with no addresses when there were no links or when every link was optional and failed.
  // An empty bypass is reported as an error instead of a result.
  if (out.Addrs.empty()) return base::New("no transport server IP could be resolved (the bypass needs one)");
  return out;
}

}  // namespace

Result<ResolvedBypass> ResolveServerBypassWith(const config::Config& cfg, const LookupFunc& lookup) {
  // With no links in use and no previous table there is nothing to fall back on, so a required
  // host must resolve now.
  return resolveServerBypassRetaining(cfg, {}, lookup, {});
}

Result<std::vector<std::string>> ConfiguredServerBypass(const config::Config& cfg, const LookupFunc& lookup) {
  auto r = ResolveServerBypassWith(cfg, lookup);
  if (!r.ok()) return r.error();
  // If all servers have IPv6 addresses alone, the result is an empty list and not an error.
  return ipv4HostPrefixes(r->Addrs);
}

std::vector<IPAddr> SystemLookup(const std::string& host) {
  if (auto lit = literal(host)) return {*lit};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // On failure there is no result list to free, so returning directly leaks nothing.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::optional<IPAddr> ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16});
    }
    // Comparing after unmapping also merges an IPv4 address with its IPv4-mapped IPv6 form; the
    // system's order is kept.
    if (ip && std::find(out.begin(), out.end(), ip->Unmap()) == out.end()) out.push_back(ip->Unmap());
  }
  freeaddrinfo(res);
  return out;
}

std::vector<IPAddr> flattenServerAddrs(const ServerTable& table) {
  std::vector<IPAddr> out;
  for (const auto& [host, addrs] : table)
    for (const auto& a : addrs) out.push_back(a.Unmap());
  // std::unique removes adjacent duplicates alone, so the sort must come first. Two hosts sharing
  // an address contribute it once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Sorts copies, leaving the arguments in their order. Sorting keeps repetitions, so {a, b, b}
// differs from {a, a, b} although the sizes match.
bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// The three values change under one lock, so a reader cannot see new prefixes beside an old server
// table.
void BypassStore::Set(std::vector<std::string> bypass, ServerTable servers,
                      std::vector<gateway::ServerEndpoint> routerEndpoints) {
  std::lock_guard lk(mu_);
  bypass_ = std::move(bypass);
  servers_ = std::move(servers);
  routerEndpoints_ = std::move(routerEndpoints);
}

std::vector<std::string> BypassStore::CIDRs() const {
  std::lock_guard lk(mu_);
  return bypass_;
}

// Takes both lists under one lock so that they come from the same Set; two separate reads could
// straddle a replacement.
BypassStore::Plan BypassStore::RouterPlan() const {
  std::lock_guard lk(mu_);
  return {bypass_, routerEndpoints_};
}

ServerTable BypassStore::ServerEntries() const {
  std::lock_guard lk(mu_);
  return servers_;
}

std::vector<IPAddr> BypassStore::ServerAddrs() const {
  std::lock_guard lk(mu_);
  return flattenServerAddrs(servers_);
}

bool BypassStore::IsServer(const IPAddr& ip) const {
  // The argument is normalised before locking, which keeps the critical section down to the scan.
  const IPAddr want = ip.Unmap().WithZone("");
  std::lock_guard lk(mu_);
  for (const auto& [host, addrs] : servers_)
    for (const auto& a : addrs)
      if (a.Unmap() == want) return true;
  return false;
}

// The returned function holds its own copy of the resolver's callbacks. An error from the full
// lookup is returned at once; the single lookup is tried when the full one is absent or answers
// with an empty list.
ResolveAllFunc resolveAll(Resolver r) {
  return [r](const base::Context& ctx, const std::string& host) -> Result<std::vector<IPAddr>> {
    if (auto lit = literal(host)) return std::vector<IPAddr>{*lit};
    if (r.ResolveAll) {
      auto all = r.ResolveAll(ctx, host);
      if (!all.ok()) return all.error();
      if (!all->empty()) return *all;
    }
    // With no single lookup either, the answer is an empty list, which callers treat as a host
    // that did not resolve.
    if (!r.Resolve) return std::vector<IPAddr>{};
    auto one = r.Resolve(ctx, host);
    if (!one.ok()) return one.error();
    return std::vector<IPAddr>{one->Unmap()};
  };
}

namespace {

struct bypassRefreshDeps {
  std::string configPath;
  bool routerMode = false;              // the endpoints are computed only in router mode
  RouterEndpointsFunc routerEndpoints;  // may be absent: none
  ResolveAllFunc resolve;
  std::shared_ptr<BypassStore> store;
  StaticAFunc setStaticA;     // may be absent
  ExtraCIDRsFunc extraCIDRs;  // may be absent
  std::string fakeipCIDR;     // empty: the re-read configuration's range
  base::Duration timeout{0};  // 0: 5 s
};

// The returned function owns a copy of deps, and with it a share of the store, so it may outlive
// the WiredBypass it came from.
RefreshFunc newBypassRefresher(bypassRefreshDeps deps) {
  return [deps](const base::Context& ctx, const std::vector<std::string>& inUse) -> Result<bool> {
    if (deps.configPath.empty())
      return base::New("the config path is unknown, so the bypass cannot be refreshed");
    auto data = base::ReadFileAtMost(deps.configPath, yamldoc::kMaxBytes);
    if (!data.ok()) return Errorf("re-reading the config: %w", data.error());
    auto cfg = config::Parse(*data);
    if (!cfg.ok()) return Errorf("re-reading the config: %w", cfg.error());

    // One deadline covers the lookups of all hosts together, so slow answers for early servers
    // leave less time for later ones.
    auto bounded =
        base::WithTimeout(ctx, deps.timeout > base::Duration::zero() ? deps.timeout : kDefaultRefreshTimeout);
    const base::Context& rctx = bounded.first;
    // Releases the timeout context on every return path, including the early error returns below.
    struct cancelOnExit {
      base::CancelFunc f;
      ~cancelOnExit() { f({}); }
    } cancel{bounded.second};

    const std::string fakeText = !deps.fakeipCIDR.empty() ? deps.fakeipCIDR : cfg->DNS.FakeipCIDR;
    const auto fake = base::IPPrefix::Parse(fakeText);
    LookupFunc lookup = [&](const std::string& host) -> std::vector<IPAddr> {
      if (!deps.resolve) return {};
      auto got = deps.resolve(rctx, host);
      // A resolver error becomes an empty answer, which lets resolveServerBypassRetaining choose
      // between keeping old addresses and failing.
      if (!got.ok()) return {};
      std::vector<IPAddr> kept;
      for (const auto& a : *got) {
        const IPAddr u = a.Unmap();
        // Addresses in this range are handed out by the tunnel itself; a server recorded under one
        // would bypass nothing real. If all answers are discarded, the host counts as unresolved.
        if (fake && fake->IsValid() && fake->Masked().Contains(u)) {
          base::Logf(
              "bypass refresh discarded a fake-IP answer host=%s addr=%s (the resolver was pointing at qv "
              "itself)",
              host, u.String());
          continue;
        }
        kept.push_back(u);
      }
      return kept;
    };

    const ServerTable previous = deps.store->ServerEntries();
    auto resolved = resolveServerBypassRetaining(*cfg, inUse, lookup, previous);
    if (!resolved.ok()) return resolved.error();

    // Done before the store is touched, so overrides that cannot be read leave the old bypass in
    // force.
    auto overrides = cfg->HostOverrides();
    if (!overrides.ok()) return Errorf("applying the hosts overrides: %w", overrides.error());
    std::vector<std::string> serverHosts;
    for (const auto& [host, addrs] : resolved->Servers) serverHosts.push_back(host);
    // Overrides naming a server host are split off and logged; applying them would replace the
    // addresses just resolved for that server.
    const auto split = config::SplitHostOverrides(serverHosts, *overrides);
    for (const auto& name : split.Ignored)
      base::Logf("hosts_override_ignored host=%s reason=transport_server", name);
    ServerTable staticA = resolved->Servers;
    for (const auto& [name, addr] : split.Applied) staticA[name] = {addr};

    std::vector<std::string> next = withExtras(resolved->Addrs, deps.extraCIDRs);
    std::vector<gateway::ServerEndpoint> endpoints;
    if (deps.routerMode && deps.routerEndpoints) endpoints = deps.routerEndpoints(*cfg, resolved->Servers);
    const auto old = deps.store->RouterPlan();
    // Must be computed before Set, which moves next and endpoints away. Start-up prefixes are
    // sorted while these follow link order, hence the comparison that ignores order. Two servers
    // swapping addresses gives false, yet the table is still replaced.
    const bool changed = !equalStringSets(old.Bypass, next) || !sameEndpoints(old.RouterEndpoints, endpoints);
    deps.store->Set(std::move(next), resolved->Servers, std::move(endpoints));
    // Called after every successful refresh, even one that reports no change, because overrides
    // may differ while the bypass list is the same.
    if (deps.setStaticA) deps.setStaticA(staticA);
    return changed;
  };
}

}  // namespace

WiredBypass WireBypass(const std::string& configPath, bool routerMode, const ServerTable& startup,
                       ExtraCIDRsFunc extraCIDRs, Resolver resolver, StaticAFunc setStaticA,
                       const std::string& fakeipCIDR, RouterEndpointsFunc routerEndpoints) {
  auto store = std::make_shared<BypassStore>();
  // Uses extraCIDRs before it is moved into deps below; swapping the two would leave the start-up
  // list without the extra ranges.
  store->Set(withExtras(flattenServerAddrs(startup), extraCIDRs), startup, {});
  bypassRefreshDeps deps;
  deps.configPath = configPath;
  deps.routerMode = routerMode;
  deps.routerEndpoints = std::move(routerEndpoints);
  deps.resolve = resolveAll(std::move(resolver));
  deps.store = store;
  deps.setStaticA = std::move(setStaticA);
  deps.extraCIDRs = std::move(extraCIDRs);
  deps.fakeipCIDR = fakeipCIDR;
  WiredBypass out;
  out.Store = store;
  out.Refresh = newBypassRefresher(std::move(deps));
  // Reads the store at each call, so the list follows refreshes. It comes out in ascending order
  // because ServerAddrs sorts.
  out.RuntimeIPv4 = [store] { return ipv4HostPrefixes(store->ServerAddrs()); };
  return out;
}

}  // namespace qv::bypass
