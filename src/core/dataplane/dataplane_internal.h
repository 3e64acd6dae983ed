#pragma once
// The runtime state's bypass list and UDP readiness as the package computes them, for its
// tests.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/netaddr.h"

namespace qv::dataplane {

// The /32 texts of the IPv4 (and IPv4-mapped) addresses, first occurrence kept.
std::vector<std::string> runtimeIPv4Bypass(const std::vector<base::IPAddr>& addrs);

// (required, ready) of UDP: required only in mode "proxy"; ready when the main transport
// or the separate UDP transport is healthy (a missing function is not healthy).
std::pair<bool, bool> udpRuntimeReadiness(const std::string& mode, const std::function<bool()>& mainHealthy,
                                          const std::function<bool()>& udpHealthy);

}  // namespace qv::dataplane
