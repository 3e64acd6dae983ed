#include "host/hostnet/private_cidrs.h"

namespace qv::hostnet {

const base::IPPrefix& CGNATPrefix() {
  static const base::IPPrefix p = *base::IPPrefix::Parse("100.64.0.0/10");
  return p;
}

const std::vector<base::IPPrefix>& PrivatePrefixes() {
  static const std::vector<base::IPPrefix> set = [] {
    std::vector<base::IPPrefix> out;
    for (auto t : PrivateIPv4CIDRs) out.push_back(*base::IPPrefix::Parse(t));
    for (auto t : PrivateIPv6CIDRs) out.push_back(*base::IPPrefix::Parse(t));
    return out;
  }();
  return set;
}

bool IsPrivate(const base::IPAddr& ip) {
  for (const auto& p : PrivatePrefixes())
    if (p.Contains(ip)) return true;
  return false;
}

}  // namespace qv::hostnet
