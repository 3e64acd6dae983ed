#pragma once
// The routing brain: matchers and the ordered decision of direct, proxy or a named egress for
// one connection. Pure values: built once, then only read, so any number of threads may ask.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::route {

enum class Decision : int {
  Direct = 0,
  Proxy = 1,
  Block = 2,        // set by the dialer, never by the router
  NeedResolve = 3,  // handled by the dialer, never answered by the router
  Via = 4,          // to the named egress in the reason's rule
};

// "direct", "proxy", "block", "need-resolve", "via"; "unknown" for any other value.
std::string_view String(Decision d);

enum class Source : int {
  Default = 0,
  UserProxy = 1,
  UserDirect = 2,
  ChinaDomain = 3,
  UserProxyIP = 4,
  UserDirectIP = 5,
  Private = 6,
  ChinaCIDR = 7,
  SplitDNS = 8,  // the dialer: an address learnt from a split-DNS answer
  UserEgress = 9,
  Server = 10,  // the dialer: an address of a proxy server itself
  SharedProxy = 11,
  SharedDirect = 12,
  SharedProxyIP = 13,
  SharedDirectIP = 14,
};

// The source's text ("user_proxy", ...); "default" for 0 and any value outside the table.
std::string_view String(Source s);
bool IsUserRule(Source s);    // 1, 2, 4, 5, 9
bool IsSharedRule(Source s);  // 11 to 14

struct Reason {
  route::Source Source = route::Source::Default;
  // The domain rule as written, or the egress name; empty for lists, address rules and the default.
  std::string Rule;

  friend bool operator==(const Reason&, const Reason&) = default;
};

// What the dialer knows of a connection. Only Domain and IP influence the decision.
struct Meta {
  std::string Domain;  // empty when the name is not at hand
  base::IPAddr IP;     // the zero address when none
  uint16_t Port = 0;
  bool UDP = false;
  uint16_t SrcPort = 0;
};

class DomainQuery;
struct Router;

// A set of domain suffixes, each remembering the first rule text that produced it.
class DomainSet {
 public:
  DomainSet() = default;

  bool Match(std::string_view name) const;
  // The rule text recorded for the suffix that matched.
  std::optional<std::string> MatchRule(std::string_view name) const;
  size_t Size() const { return size_; }

 private:
  friend DomainSet NewDomainSet(const std::vector<std::string>& patterns);
  friend struct Router;
  // An open-addressed slot: the high half of the suffix's hash, and where its record starts in
  // text_ plus one (0: empty). A record is a header, the rule as written, and the suffix when
  // the rule's own bytes do not hold it, so that a hit reads one place beside its slot.
  struct Slot {
    uint32_t Tag, Ref;
  };
  struct Record {
    uint32_t RuleLength, KeyLength;
    uint32_t KeyAt;  // where the suffix starts, counted from the end of the header
  };
  // The record of the longest suffix of the query's name in the set, or 0; with !longest, of
  // whichever suffix is found first (the shortest are asked first: they hit most).
  uint32_t Find(const DomainQuery& query, bool longest) const;
  uint32_t Probe(std::string_view suffix, uint64_t hash) const;
  Record RecordAt(uint32_t ref) const;
  std::string_view Rule(uint32_t ref) const;
  std::string_view Key(uint32_t ref) const;
  std::string text_;
  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t size_ = 0;
  // Which suffix lengths occur (255 stands for 255 and longer): most suffixes of a name are
  // ruled out without touching the table.
  uint64_t lengths_[4] = {};
};

// Never fails: blank, "#" and "*."-only patterns are skipped.
DomainSet NewDomainSet(const std::vector<std::string>& patterns);

// An ordered list of address ranges, as parsed (host bits kept).
class CIDRSet {
 public:
  CIDRSet() = default;

  // True when any range contains the address. IPv4 never matches an IPv6 range, an
  // IPv4-mapped IPv6 address never matches an IPv4 range; zoned and zero addresses match nothing.
  bool Contains(const base::IPAddr& addr) const;
  const std::vector<base::IPPrefix>& Prefixes() const { return prefixes_; }

 private:
  friend base::Result<CIDRSet> NewCIDRSet(const std::vector<std::string>& lines);
  struct Range4 {
    uint32_t Lo, Hi;
  };
  struct Range6 {
    unsigned __int128 Lo, Hi;
  };
  std::vector<base::IPPrefix> prefixes_;
  // Merged, sorted intervals: membership does not depend on order, so lookups need not scan.
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

// The error is always absent: lines that do not parse (a bare address included) are skipped.
base::Result<CIDRSet> NewCIDRSet(const std::vector<std::string>& lines);

// Ordered (range, egress name) entries; the first range that holds an address names its egress.
class EgressSet {
 public:
  struct Entry {
    base::IPPrefix Prefix;  // host bits cleared
    std::string Name;
  };
  EgressSet() = default;

  // IPv4-mapped addresses are unmapped and zones dropped first; the zero address finds nothing.
  std::optional<std::string> Lookup(const base::IPAddr& addr) const;
  // Each egress name once, in order of first appearance.
  std::vector<std::string> Names() const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  friend base::Result<EgressSet> NewEgressSet(const std::vector<std::pair<std::string, std::string>>& pairs);
  std::vector<Entry> entries_;
};

// pairs: (egress name, range text), in rule order.
base::Result<EgressSet> NewEgressSet(const std::vector<std::pair<std::string, std::string>>& pairs);

// The routing brain. An absent (null) set never matches.
struct Router {
  std::shared_ptr<const DomainSet> UserDirect;
  std::shared_ptr<const DomainSet> UserProxy;
  std::shared_ptr<const EgressSet> UserEgress;
  std::shared_ptr<const CIDRSet> UserDirectIP;
  std::shared_ptr<const CIDRSet> UserProxyIP;
  std::shared_ptr<const DomainSet> SharedDirect;
  std::shared_ptr<const DomainSet> SharedProxy;
  std::shared_ptr<const CIDRSet> SharedDirectIP;
  std::shared_ptr<const CIDRSet> SharedProxyIP;
  std::shared_ptr<const CIDRSet> PrivateDirect;
  std::shared_ptr<const DomainSet> ChinaDomain;
  std::shared_ptr<const CIDRSet> ChinaCIDR;
  bool GlobalProxy = false;

  std::pair<Decision, Reason> Explain(const Meta& meta) const;
  std::pair<Decision, Reason> ExplainIP(const base::IPAddr& addr) const;
  Decision Decide(const Meta& meta) const { return Explain(meta).first; }
  Decision DecideIP(const base::IPAddr& addr) const { return ExplainIP(addr).first; }
  // The egress for the address, or empty when the egress set is absent or nothing matches.
  std::string EgressFor(const base::IPAddr& addr) const;
};

// The same for a router that may be absent.
std::string EgressFor(const Router* router, const base::IPAddr& addr);

}  // namespace qv::route
