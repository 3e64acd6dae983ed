#pragma once
// Names inside the machine's Windows domain or intranet must keep resolving while the
// Core answers all of the machine's DNS: every internal DNS suffix of the machine (its
// primary suffix, the suffix search list, the suffixes of the adapters that are up) is
// sent to the machine's private DNS servers as a split-DNS rule. Read afresh on each call.
#include <string>
#include <vector>

#include "base/error.h"
#include "model/config/config.h"

namespace qv::domainsplit {

// Never fails; a failed adapter query is logged and gives no rules.
std::vector<config::SplitRule> MachineDomainSplit();

inline constexpr const char* kPolicyDNSClientKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";

}  // namespace qv::domainsplit
