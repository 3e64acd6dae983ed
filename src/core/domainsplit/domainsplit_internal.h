#pragma once
// The readings and rules MachineDomainSplit is made of, for the package and its tests.
#include <string>
#include <vector>

#include "base/error.h"
#include "model/config/config.h"

namespace qv::domainsplit {

base::Result<std::string> computerDNSDomain();
// The policy key's "SearchList" first, the TCP/IP parameters key's second; the first
// non-empty one wins.
std::vector<std::string> dnsSuffixSearchList();
// Split at commas, items trimmed, empty items dropped.
std::vector<std::string> parseSearchList(const std::string& text);
// No servers, no rules; otherwise one rule per distinct normalised suffix with every server.
std::vector<config::SplitRule> domainSplitRules(const std::vector<std::string>& suffixes,
                                                const std::vector<std::string>& servers);
// The private ones (10/8, 172.16/12, 192.168/16, fc00::/7; IPv4-mapped as IPv4), each once,
// with port 53.
std::vector<std::string> privateResolverServers(const std::vector<std::string>& servers);

}  // namespace qv::domainsplit
