#pragma once
// The pieces of the DNS assembly that its tests check on their own.
#include <map>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "core/rundns/rundns.h"

namespace qv::rundns {

struct mergedHosts {
  HostAddrs merged;                            // serverStatic plus the applied overrides
  std::map<std::string, std::string> applied;  // name -> address
  std::vector<std::string> ignored;            // names of transport servers, sorted
};
// A transport server's own name always resolves to the addresses that the bypass uses:
// an override of it (in any letter case, with or without a trailing dot) is ignored.
mergedHosts mergeHostOverrides(const HostAddrs& serverStatic,
                               const std::map<std::string, base::IPAddr>& overrides);

// "host:port" with port 53 when none is given, an IPv6 host in brackets; "" stays "".
std::string normalizeDNSServerAddr(const std::string& text);

}  // namespace qv::rundns
