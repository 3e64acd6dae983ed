/*
 * Builds the DNS rules that send a machine's internal domain names to its private resolvers.
 * MachineDomainSplit collects suffixes from the computer's domain, the registry search list and
 * the active adapters, and servers from those same adapters; domainSplitRules then cleans both
 * lists and joins them. Each rule gets the whole server list, not just the servers of the adapter
 * its suffix came from. Failures are not passed up: a source that cannot be read adds nothing, and
 * an unreadable adapter list gives no rules.
 */
#include "core/domainsplit/domainsplit.h"
#include "core/domainsplit/domainsplit_internal.h"

#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "platform/iphlp/iphlp.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/sysinfo.h"

namespace qv::domainsplit {

namespace {

namespace reg = platform::registry;

constexpr size_t kNameBuffer = 256;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The text form of an address from the adapter list, without a zone.
std::optional<base::IPAddr> Addr(const std::string& text) {
  std::string t = text;
  if (auto slash = t.find('/'); slash != std::string::npos) t = t.substr(0, slash);
  auto a = base::IPAddr::Parse(t);
  if (!a) return std::nullopt;
  return a->WithZone("");
}

}  // namespace

base::Result<std::string> computerDNSDomain() {
  return platform::sysinfo::GetComputerNameEx(platform::sysinfo::ComputerNameFormat::kDnsDomain, kNameBuffer);
}

std::vector<std::string> parseSearchList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive, so a trailing comma leads to one more pass with an empty item, which
  // is dropped. "a, ,b" gives "a" and "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> dnsSuffixSearchList() {
  // The policy key is asked first, and the first non-empty value wins; the two lists are not
  // merged.
  for (const char* key : {kPolicyDNSClientKey, platform::sysinfo::kTcpipParametersKey}) {
    auto v = reg::GetStringValue(reg::Root::kLocalMachine, key, "SearchList");
    if (v.ok() && !v->empty()) return parseSearchList(*v);
  }
  return {};
}

std::vector<std::string> privateResolverServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : servers) {
    auto a = Addr(s);
    if (!a) continue;
    base::IPAddr ip = a->Is4In6() ? a->Unmap() : *a;
    if (!ip.IsPrivate()) continue;
    std::string text = base::JoinHostPort(ip.String(), "53");
    // The set only detects repeats; the vector keeps the order in which the servers were first
    // seen.
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

std::vector<config::SplitRule> domainSplitRules(const std::vector<std::string>& suffixes,
                                                const std::vector<std::string>& servers) {
  auto list = privateResolverServers(servers);
  // Without a private server a rule would have nowhere to send its names, so there are none at
  // all.
  if (list.empty()) return {};
  std::vector<config::SplitRule> out;
  std::set<std::string> used;
  for (const auto& s : suffixes) {
    std::string n = config::NormalizeHostName(s);
    // Compared after normalising, so a suffix reported by several sources gives one rule, at its
    // first position.
    if (n.empty() || !used.insert(n).second) continue;
    // For corp.example this gives "*.corp.example" and "corp.example": the wildcard for the names
    // below the domain, the bare form for the domain itself.
    out.push_back({{"*." + n, n}, "", list});
  }
  return out;
}

std::vector<config::SplitRule> MachineDomainSplit() {
  std::vector<std::string> suffixes;
  // A failed or empty answer is skipped, as the other sources may still supply suffixes.
  if (auto d = computerDNSDomain(); d.ok() && !d->empty()) suffixes.push_back(*d);
  for (auto& s : dnsSuffixSearchList()) suffixes.push_back(std::move(s));
  auto adapters = platform::iphlp::GetAdaptersAddresses();
  if (!adapters.ok()) {
    base::Logf(
        "windows domain: could not read the adapters (%v); internal names will not resolve while qv is on",
        adapters.error());
    return {};
  }
  std::vector<std::string> servers;
  for (const auto& a : *adapters) {
    // An adapter that is not up is passed over with both its suffix and its servers, since its
    // resolvers may be out of reach.
    if (a.status != platform::iphlp::OperStatus::kUp) continue;
    if (!a.dns_suffix.empty()) suffixes.push_back(a.dns_suffix);
    // Only unparsable addresses are dropped here; the private-range test and the removal of
    // duplicates follow in privateResolverServers.
    for (const auto& s : a.dns_servers)
      if (Addr(s)) servers.push_back(s);
  }
  auto rules = domainSplitRules(suffixes, servers);
  if (!rules.empty())
    base::Logf(
        "windows domain: %d internal DNS suffix(es) are resolved by LAN DNS, so domain controllers and "
        "intranet "
        "names stay reachable",
        rules.size());
  else
    base::LogLine(
        "windows domain: no internal DNS suffix with a LAN DNS server on an active adapter; internal names "
        "will not "
        "resolve while qv is on");
  return rules;
}

}  // namespace qv::domainsplit
