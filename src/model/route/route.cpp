#include "model/route/route.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace qv::route {

namespace {

void LowerInPlace(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

using U128 = unsigned __int128;

U128 Value16(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

template <class R>
void SortAndMerge(std::vector<R>& v) {
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) { return a.lo < b.lo; });
  std::vector<R> merged;
  for (const R& r : v) {
    if (!merged.empty() && (r.lo <= merged.back().hi || r.lo - 1 == merged.back().hi)) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  v = std::move(merged);
}

template <class R, class V>
bool InRanges(const std::vector<R>& v, V x) {
  auto it = std::upper_bound(v.begin(), v.end(), x, [](V value, const R& r) { return value < r.lo; });
  if (it == v.begin()) return false;
  --it;
  return x <= it->hi;
}

}  // namespace

std::string_view String(Decision d) {
  switch (d) {
    case Decision::Direct:
      return "direct";
    case Decision::Proxy:
      return "proxy";
    case Decision::Block:
      return "block";
    case Decision::NeedResolve:
      return "need-resolve";
    case Decision::Via:
      return "via";
  }
  return "unknown";
}

std::string_view String(Source s) {
  switch (s) {
    case Source::Default:
      return "default";
    case Source::UserProxy:
      return "user_proxy";
    case Source::UserDirect:
      return "user_direct";
    case Source::ChinaDomain:
      return "china_domain";
    case Source::UserProxyIP:
      return "user_proxy_ip";
    case Source::UserDirectIP:
      return "user_direct_ip";
    case Source::Private:
      return "private";
    case Source::ChinaCIDR:
      return "china_cidr";
    case Source::SplitDNS:
      return "split_dns";
    case Source::UserEgress:
      return "user_egress";
    case Source::Server:
      return "server";
    case Source::SharedProxy:
      return "shared_proxy";
    case Source::SharedDirect:
      return "shared_direct";
    case Source::SharedProxyIP:
      return "shared_proxy_ip";
    case Source::SharedDirectIP:
      return "shared_direct_ip";
  }
  return "default";
}

bool IsUserRule(Source s) {
  return s == Source::UserProxy || s == Source::UserDirect || s == Source::UserProxyIP ||
         s == Source::UserDirectIP || s == Source::UserEgress;
}

bool IsSharedRule(Source s) {
  int v = static_cast<int>(s);
  return v >= 11 && v <= 14;
}

DomainSet NewDomainSet(const std::vector<std::string>& patterns) {
  DomainSet set;
  set.suffixes_.reserve(patterns.size());
  for (const auto& p : patterns) {
    std::string_view rule = base::TrimSpace(p);
    std::string suffix(rule);
    LowerInPlace(suffix);
    if (suffix.rfind("*.", 0) == 0) suffix.erase(0, 2);
    if (suffix.empty() || suffix[0] == '#') continue;
    set.suffixes_.try_emplace(std::move(suffix), rule);  // the first pattern of a suffix wins
  }
  return set;
}

const std::string* DomainSet::Find(std::string_view name) const {
  if (suffixes_.empty()) return nullptr;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return nullptr;
  std::string lowered;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered.assign(name);
    LowerInPlace(lowered);
    name = lowered;
  }
  while (true) {
    if (auto it = suffixes_.find(name); it != suffixes_.end()) return &it->second;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return nullptr;
    name.remove_prefix(dot + 1);
  }
}

bool DomainSet::Match(std::string_view name) const {
  return Find(name) != nullptr;
}

std::optional<std::string> DomainSet::MatchRule(std::string_view name) const {
  if (const std::string* rule = Find(name)) return *rule;
  return std::nullopt;
}

base::Result<CIDRSet> NewCIDRSet(const std::vector<std::string>& lines) {
  CIDRSet set;
  for (const auto& line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    auto prefix = base::IPPrefix::Parse(t);
    if (!prefix || !prefix->IsValid()) continue;
    set.prefixes_.push_back(*prefix);
    const int bits = prefix->Bits();
    if (prefix->Addr().Is4()) {
      uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      uint32_t lo = prefix->Addr().V4() & mask;
      set.v4_.push_back({lo, lo | ~mask});
    } else {
      U128 mask = bits == 0 ? 0 : ~U128{0} << (128 - bits);
      U128 lo = Value16(prefix->Addr().As16()) & mask;
      set.v6_.push_back({lo, lo | ~mask});
    }
  }
  SortAndMerge(set.v4_);
  SortAndMerge(set.v6_);
  return set;
}

bool CIDRSet::Contains(const base::IPAddr& addr) const {
  if (!addr.IsValid() || !addr.Zone().empty()) return false;
  if (addr.Is4()) return InRanges(v4_, addr.V4());
  return InRanges(v6_, Value16(addr.As16()));
}

base::Result<EgressSet> NewEgressSet(const std::vector<std::pair<std::string, std::string>>& pairs) {
  EgressSet set;
  for (const auto& [rawName, rawRange] : pairs) {
    std::string name(base::TrimSpace(rawName));
    std::string range(base::TrimSpace(rawRange));
    if (name.empty()) return base::Errorf("egress set: 网段 %q 没有出口名", range);
    auto prefix = base::IPPrefix::Parse(range);
    if (!prefix || !prefix->IsValid())
      return base::Errorf("egress set: %q 不是合法网段: %w", range,
                          base::Errorf("netip.ParsePrefix(%q): not an address range", range));
    set.entries_.push_back({prefix->Masked(), std::move(name)});
  }
  return set;
}

std::optional<std::string> EgressSet::Lookup(const base::IPAddr& addr) const {
  if (entries_.empty() || !addr.IsValid()) return std::nullopt;
  base::IPAddr a = addr.Unmap().WithZone("");
  for (const auto& e : entries_)
    if (e.Prefix.Contains(a)) return e.Name;
  return std::nullopt;
}

std::vector<std::string> EgressSet::Names() const {
  std::vector<std::string> names;
  for (const auto& e : entries_)
    if (std::find(names.begin(), names.end(), e.Name) == names.end()) names.push_back(e.Name);
  return names;
}

std::pair<Decision, Reason> Router::Explain(const Meta& meta) const {
  if (!meta.Domain.empty()) {
    struct Step {
      const std::shared_ptr<const DomainSet>& set;
      Decision decision;
      route::Source source;
    };
    const Step steps[] = {
        {UserProxy, Decision::Proxy, Source::UserProxy},
        {UserDirect, Decision::Direct, Source::UserDirect},
        {SharedProxy, Decision::Proxy, Source::SharedProxy},
        {SharedDirect, Decision::Direct, Source::SharedDirect},
    };
    for (const auto& s : steps)
      if (s.set)
        if (auto rule = s.set->MatchRule(meta.Domain)) return {s.decision, {s.source, std::move(*rule)}};
    if (!GlobalProxy && ChinaDomain && ChinaDomain->Match(meta.Domain))
      return {Decision::Direct, {Source::ChinaDomain, ""}};
    return {Decision::Proxy, {Source::Default, ""}};
  }
  if (meta.IP.IsValid()) return ExplainIP(meta.IP);
  return {Decision::Proxy, {Source::Default, ""}};
}

std::pair<Decision, Reason> Router::ExplainIP(const base::IPAddr& addr) const {
  if (UserEgress)
    if (auto name = UserEgress->Lookup(addr)) return {Decision::Via, {Source::UserEgress, std::move(*name)}};
  struct Step {
    const std::shared_ptr<const CIDRSet>& set;
    Decision decision;
    route::Source source;
  };
  const Step steps[] = {
      {UserProxyIP, Decision::Proxy, Source::UserProxyIP},
      {UserDirectIP, Decision::Direct, Source::UserDirectIP},
      {PrivateDirect, Decision::Direct, Source::Private},
      {SharedProxyIP, Decision::Proxy, Source::SharedProxyIP},
      {SharedDirectIP, Decision::Direct, Source::SharedDirectIP},
  };
  for (const auto& s : steps)
    if (s.set && s.set->Contains(addr)) return {s.decision, {s.source, ""}};
  if (!GlobalProxy && ChinaCIDR && ChinaCIDR->Contains(addr))
    return {Decision::Direct, {Source::ChinaCIDR, ""}};
  return {Decision::Proxy, {Source::Default, ""}};
}

std::string Router::EgressFor(const base::IPAddr& addr) const {
  if (!UserEgress) return "";
  return UserEgress->Lookup(addr).value_or("");
}

std::string EgressFor(const Router* router, const base::IPAddr& addr) {
  return router ? router->EgressFor(addr) : "";
}

}  // namespace qv::route
