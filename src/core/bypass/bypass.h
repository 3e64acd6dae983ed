#pragma once
// The server bypass: the addresses of the proxy servers, which must stay outside the
// capture (routed around the TUN, dialed directly, permitted by the crash floor) or each
// transport would tunnel into itself.
//
// Every server link of the configuration is resolved into host prefixes (/32, /128). The
// run keeps the result in one bypassStore that the dialer, the capture and the runtime
// report read; the refresher re-resolves on demand, keeping the last good addresses of a
// server that is not in use and does not resolve this round, so that a server whose name
// moves can be followed without ever dropping out of the bypass. The host of a link in
// use is never kept from an earlier round: if it does not resolve, the refresh fails and
// the store stays as it was.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "host/gateway/gateway.h"
#include "model/config/config.h"

namespace qv::bypass {

// One server link that needs a bypass; the host of a required link must resolve or the
// whole resolution fails.
struct bypassLink {
  std::string Link;
  bool Required = false;
  bool operator==(const bypassLink&) const = default;
};

// Server host (as the link gives it) → its addresses; a host occurs once.
using ServerTable = std::map<std::string, std::vector<base::IPAddr>>;

// A lookup for the resolution: the host's addresses, none when it does not resolve.
using LookupFunc = std::function<std::vector<base::IPAddr>(const std::string& host)>;

// With servers: each server's link, then its UDP link when set, required exactly for the
// current server's. Without: every transport link, required, then the UDP transport link,
// required, when it is set and the UDP mode is "proxy".
std::vector<bypassLink> bypassLinks(const config::Config& cfg);

// The links with every in-use link marked required; in-use links missing from the list are
// appended (required) once.
std::vector<bypassLink> unionRequired(const std::vector<bypassLink>& links,
                                      const std::vector<std::string>& inUse);

struct resolvedBypass {
  ServerTable servers;
  std::vector<base::IPAddr> addrs;  // flat, in link order
};

// The resolution. A host that is a literal address is used as it is; a host already in
// the table is resolved once. A host that does not resolve keeps its addresses from
// previous when it is not an in-use host (logged); otherwise it fails its link. A
// required link's failure ends the resolution; any other is logged and skipped.
// Errors: "getting the transport server: %w", "the transport server %q could not be
// resolved to an IP (the bypass needs one, or the tunnel loops back on itself)", "no
// transport server IP could be resolved (the bypass needs one)".
base::Result<resolvedBypass> resolveServerBypassRetaining(const config::Config& cfg,
                                                          const std::vector<std::string>& inUse,
                                                          const LookupFunc& lookup,
                                                          const ServerTable& previous);
// The same at start-up: no in-use links, nothing to fall back on.
base::Result<resolvedBypass> resolveServerBypassWith(const config::Config& cfg, const LookupFunc& lookup);

// The IPv4 server bypass for the Guardian's barrier: each IPv4 address (IPv4-mapped ones
// unmapped) as /32, once each, in link order. IPv6 addresses are left out.
base::Result<std::vector<std::string>> ConfiguredServerBypass(const config::Config& cfg,
                                                              const LookupFunc& lookup);

// The system's resolver for the start-up resolution: a literal address as it is, else
// every address the system gives (IPv4-mapped ones unmapped); none on failure.
std::vector<base::IPAddr> SystemLookup(const std::string& host);

// Every address of the table, unmapped, once each, ascending (IPv4 before IPv6).
std::vector<base::IPAddr> flattenServerAddrs(const ServerTable& table);
// Whether both lists hold the same texts the same number of times, in any order.
bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b);
// "a.b.c.d/32" or "x::y/128" (unmapped first).
std::string hostPrefix(const base::IPAddr& a);

// The DNS responder's static answers: the server table with the hosts overrides merged
// in. An override that names a transport server host (after NormalizeHostName) is not
// applied, so a server's own name always answers the addresses the bypass uses.
struct hostOverrideMerge {
  std::map<std::string, std::vector<base::IPAddr>> merged;
  std::map<std::string, base::IPAddr> applied;
  std::vector<std::string> ignored;  // as written, sorted
};
hostOverrideMerge mergeHostOverrides(const ServerTable& serverStatic,
                                     const std::map<std::string, base::IPAddr>& overrides);

// The run's current bypass. Every operation copies under the mutex, so a caller never
// holds the store's own lists and never races with a replacement.
class bypassStore {
 public:
  void set(std::vector<std::string> bypass, ServerTable servers,
           std::vector<gateway::ServerEndpoint> routerEndpoints);
  std::vector<std::string> cidrs() const;
  struct plan {
    std::vector<std::string> bypass;
    std::vector<gateway::ServerEndpoint> routerEndpoints;
  };
  plan routerPlan() const;
  ServerTable serverEntries() const;
  std::vector<base::IPAddr> serverAddrs() const;
  // Whether ip is one of the server addresses. On the dialer's connection path: scans
  // under the mutex and copies nothing.
  bool isServer(const base::IPAddr& ip) const;

 private:
  mutable std::mutex mu_;  // guards bypass_, servers_, routerEndpoints_
  std::vector<std::string> bypass_;
  ServerTable servers_;
  std::vector<gateway::ServerEndpoint> routerEndpoints_;
};

// The lookups the refresher asks of a resolver; either may be absent.
using ResolveAllFunc =
    std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, const std::string&)>;
using ResolveOneFunc = std::function<base::Result<base::IPAddr>(const base::Context&, const std::string&)>;
struct Resolver {
  ResolveAllFunc ResolveAll;
  ResolveOneFunc Resolve;
};

// A literal address as it is (unmapped); else the resolver's full answer when it gives
// one, else its single answer (unmapped). Errors are the resolver's.
ResolveAllFunc resolveAll(Resolver r);

using StaticAFunc = std::function<void(const std::map<std::string, std::vector<base::IPAddr>>&)>;
using ExtraCIDRsFunc = std::function<std::vector<std::string>()>;

// The router's server endpoints of a configuration whose servers resolved to the table.
using RouterEndpointsFunc =
    std::function<std::vector<gateway::ServerEndpoint>(const config::Config&, const ServerTable&)>;

struct bypassRefreshDeps {
  std::string configPath;
  bool routerMode = false;  // the endpoints are computed only in router mode
  RouterEndpointsFunc routerEndpoints;  // may be absent: none
  ResolveAllFunc resolve;
  std::shared_ptr<bypassStore> store;
  StaticAFunc setStaticA;     // may be absent
  ExtraCIDRsFunc extraCIDRs;  // may be absent
  std::string fakeipCIDR;     // empty: the re-read configuration's range
  base::Duration timeout{0};  // 0: 5 s
};

// (context, in-use links) → whether the bypass list changed. It re-reads the
// configuration, resolves every server under the timeout (answers inside the fake-IP
// range are discarded and logged), merges the hosts overrides and replaces the store
// whole. On any error the store is left as it was. Errors: "the config path is unknown,
// so the bypass cannot be refreshed", "re-reading the config: %w", the resolution's,
// "applying the hosts overrides: %w".
using RefreshFunc =
    std::function<base::Result<bool>(const base::Context&, const std::vector<std::string>& inUse)>;
RefreshFunc newBypassRefresher(bypassRefreshDeps deps);

struct wiredBypass {
  std::shared_ptr<bypassStore> store;
  RefreshFunc refresh;
  // The store's server addresses as the IPv4 list of ConfiguredServerBypass (runtime state).
  std::function<std::vector<std::string>()> runtimeIPv4;
};

// The store (the start-up table's addresses as host prefixes, then the extra ranges, each
// once) with its refresher and runtime IPv4 function.
// In router mode the refresher also computes the router endpoints; the store starts without
// them, so the caller sets the start-up ones.
wiredBypass wireBypass(const std::string& configPath, bool routerMode, const ServerTable& startup,
                       ExtraCIDRsFunc extraCIDRs, Resolver resolver, StaticAFunc setStaticA,
                       const std::string& fakeipCIDR, RouterEndpointsFunc routerEndpoints = {});

}  // namespace qv::bypass
