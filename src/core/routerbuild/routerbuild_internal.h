#pragma once
// How the build sorts rule entries, for the package and its tests.
#include <string>
#include <vector>

#include "model/config/config.h"

namespace qv::routerbuild {

struct SplitRules {
  std::vector<std::string> DirectDomains, ProxyDomains, DirectCIDRs, ProxyCIDRs;
};

// Each direct/proxy entry that reads as an address or prefix goes to the CIDR side in the
// prefix's canonical text (a bare address gains its host length; host bits are kept);
// every other entry goes to the domain side unchanged. Order is kept.
SplitRules splitRules(const std::vector<config::Rule>& rules);

}  // namespace qv::routerbuild
