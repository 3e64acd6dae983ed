#pragma once
// The one definition of a private destination: the machine itself, its LAN, link-local
// and multicast scopes, and the carrier-grade NAT space that overlay networks use.
// Traffic to these never needs the tunnel or the physical-interface binding; the crash
// floor's permits and the router's plans are built from the same two lists.
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace qv::hostnet {

inline constexpr std::string_view PrivateIPv4CIDRs[] = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8",
};
inline constexpr std::string_view PrivateIPv6CIDRs[] = {"::1/128", "fe80::/10", "fc00::/7", "ff00::/8"};

// Shared address space (carrier-grade NAT), 100.64.0.0/10.
const base::IPPrefix& CGNATPrefix();

// Both lists, IPv4 first, parsed.
const std::vector<base::IPPrefix>& PrivatePrefixes();

// True when a prefix of either list contains ip. The address is taken as given: callers
// that want an IPv4-mapped address judged as IPv4 unmap it first, and zoned addresses
// match nothing until their zone is dropped.
bool IsPrivate(const base::IPAddr& ip);

}  // namespace qv::hostnet
