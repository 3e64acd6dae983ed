#pragma once
// Overlay networks (mesh VPNs) that run beside the tunnel on the same host: which of the
// known ones are present, the split-DNS routes that send their names to their own
// resolver, and the relay addresses their clients must keep reaching outside the tunnel.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace qv::overlay {

struct Tenant {
  std::string Name;
  std::vector<std::string> IfacePrefixes;  // lower-case beginnings of the overlay's interface names
  std::optional<base::IPPrefix> OverlayPrefix;
  std::vector<std::string> DirectCIDRs;
  std::vector<std::string> RelayHosts;
  std::vector<std::string> RelayFallbackCIDRs;
  std::vector<std::string> DNSSuffixes;
  std::string Resolver;
};

struct SplitRoute {
  std::string Suffix;
  std::string Resolver;
  bool operator==(const SplitRoute&) const = default;
};

// The overlays this system knows, built anew on every call.
std::vector<Tenant> Tenants();
// The tenants present on this host, judged from all local interface names and addresses.
std::vector<Tenant> Detect(const std::vector<std::string>& iface_names,
                           const std::vector<base::IPAddr>& addrs);

std::vector<SplitRoute> SplitRoutes(const std::vector<Tenant>& tenants);

// Resolves host names; returns the addresses found (none when nothing resolved).
using Resolve = std::function<std::vector<base::IPAddr>(const std::vector<std::string>& hosts)>;
// Sorted, duplicate-free relay prefixes of the tenants that carry fallbacks; resolve may be empty.
std::vector<std::string> RelayBypassCIDRs(const std::vector<Tenant>& tenants, const Resolve& resolve);

}  // namespace qv::overlay
