#pragma once
// The server bypass: the addresses of the proxy servers, which must stay outside the
// capture (routed around the TUN, dialed directly, permitted by the crash floor) or each
// transport would tunnel into itself.
//
// Every server link of the configuration is resolved into host prefixes (/32, /128). The
// run keeps the result in one BypassStore that the dialer, the capture and the runtime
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
struct BypassLink {
  std::string Link;
  bool Required = false;
  bool operator==(const BypassLink&) const = default;
};

// Server host (as the link gives it) → its addresses; a host occurs once.
using ServerTable = std::map<std::string, std::vector<base::IPAddr>>;

// A lookup for the resolution: the host's addresses, none when it does not resolve.
using LookupFunc = std::function<std::vector<base::IPAddr>(const std::string& host)>;

// With servers: each server's link, then its UDP link when set, required exactly for the
// current server's. Without: every transport link, required, then the UDP transport link,
// required, when it is set and the UDP mode is "proxy".
std::vector<BypassLink> BypassLinks(const config::Config& cfg);

struct ResolvedBypass {
  ServerTable Servers;
  std::vector<base::IPAddr> Addrs;  // flat, in link order
};

// The resolution at start-up. A host that is a literal address is used as it is; a host
// already in the table is resolved once. A required link's failure ends the resolution;
// any other is logged and skipped. Errors: "getting the transport server: %w", "the
// transport server %q could not be resolved to an IP (the bypass needs one, or the tunnel
// loops back on itself)", "no transport server IP could be resolved (the bypass needs one)".
base::Result<ResolvedBypass> ResolveServerBypassWith(const config::Config& cfg, const LookupFunc& lookup);

// The IPv4 server bypass for the Guardian's barrier: each IPv4 address (IPv4-mapped ones
// unmapped) as /32, once each, in link order. IPv6 addresses are left out.
base::Result<std::vector<std::string>> ConfiguredServerBypass(const config::Config& cfg,
                                                              const LookupFunc& lookup);

// The system's resolver for the start-up resolution: a literal address as it is, else
// every address the system gives (IPv4-mapped ones unmapped); none on failure.
std::vector<base::IPAddr> SystemLookup(const std::string& host);

// The run's current bypass. Every operation copies under the mutex, so a caller never
// holds the store's own lists and never races with a replacement.
class BypassStore {
 public:
  void Set(std::vector<std::string> bypass, ServerTable servers,
           std::vector<gateway::ServerEndpoint> routerEndpoints);
  std::vector<std::string> CIDRs() const;
  struct Plan {
    std::vector<std::string> Bypass;
    std::vector<gateway::ServerEndpoint> RouterEndpoints;
  };
  Plan RouterPlan() const;
  ServerTable ServerEntries() const;
  std::vector<base::IPAddr> ServerAddrs() const;
  // Whether ip is one of the server addresses. On the dialer's connection path: scans
  // under the mutex and copies nothing.
  bool IsServer(const base::IPAddr& ip) const;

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

using StaticAFunc = std::function<void(const std::map<std::string, std::vector<base::IPAddr>>&)>;
using ExtraCIDRsFunc = std::function<std::vector<std::string>()>;

// The router's server endpoints of a configuration whose servers resolved to the table.
using RouterEndpointsFunc =
    std::function<std::vector<gateway::ServerEndpoint>(const config::Config&, const ServerTable&)>;

// (context, in-use links) → whether the bypass list changed. It re-reads the
// configuration, resolves every server under the timeout (answers inside the fake-IP
// range are discarded and logged), merges the hosts overrides and replaces the store
// whole. On any error the store is left as it was. Errors: "the config path is unknown,
// so the bypass cannot be refreshed", "re-reading the config: %w", the resolution's,
// "applying the hosts overrides: %w".
using RefreshFunc =
    std::function<base::Result<bool>(const base::Context&, const std::vector<std::string>& inUse)>;

struct WiredBypass {
  std::shared_ptr<BypassStore> Store;
  RefreshFunc Refresh;
  // The store's server addresses as the IPv4 list of ConfiguredServerBypass (runtime state).
  std::function<std::vector<std::string>()> RuntimeIPv4;
};

// The store (the start-up table's addresses as host prefixes, then the extra ranges, each
// once) with its refresher and runtime IPv4 function.
// In router mode the refresher also computes the router endpoints; the store starts without
// them, so the caller sets the start-up ones.
WiredBypass WireBypass(const std::string& configPath, bool routerMode, const ServerTable& startup,
                       ExtraCIDRsFunc extraCIDRs, Resolver resolver, StaticAFunc setStaticA,
                       const std::string& fakeipCIDR, RouterEndpointsFunc routerEndpoints = {});

}  // namespace qv::bypass
