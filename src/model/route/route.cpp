/*
 * Decides for a host name or address whether traffic goes direct, through the proxy or out of a
 * named egress, and says which rule source decided. The New functions turn rule text into sets
 * built for lookup: a hash table of domain suffixes, sorted address ranges, and an ordered egress
 * list. Router asks its sets in a fixed order and the first hit wins, with proxy as the fallback.
 * A name is prepared once as a DomainQuery and then shared by the domain sets, so the query and
 * the set builder must hash in exactly the same way.
 */
#include "model/route/route.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/format.h"
#include "base/strings.h"

namespace qv::route {

namespace {

// Changes ASCII letters only, the same folding DomainQuery applies to names; the two must agree or
// keys would stop matching.
void LowerInPlace(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

using U128 = unsigned __int128;

// The first byte ends up most significant, so comparing two values orders them as addresses.
U128 Value16(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Leaves v sorted by Lo with no overlapping or touching ranges, which the binary search in
// InRanges depends on.
template <class R>
void SortAndMerge(std::vector<R>& v) {
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) { return a.Lo < b.Lo; });
  std::vector<R> merged;
  for (const R& r : v) {
    // Also joins neighbours: x.0-x.127 and x.128-x.255 become one range. Writing Lo - 1 rather
    // than Hi + 1 avoids overflow at the highest address, and a Lo of 0 never gets that far,
    // because the first test already holds.
    if (!merged.empty() && (r.Lo <= merged.back().Hi || r.Lo - 1 == merged.back().Hi)) {
      // The maximum matters when r lies wholly inside the previous range; taking r.Hi would shrink
      // it.
      merged.back().Hi = std::max(merged.back().Hi, r.Hi);
    } else {
      merged.push_back(r);
    }
  }
  v = std::move(merged);
}

// Finds the first range that starts after x and steps back one, the only range that can hold x.
// With [10,20] and [30,40], x = 25 steps back to [10,20] and fails the Hi test.
template <class R, class V>
bool InRanges(const std::vector<R>& v, V x) {
  auto it = std::upper_bound(v.begin(), v.end(), x, [](V value, const R& r) { return value < r.Lo; });
  if (it == v.begin()) return false;
  --it;
  return x <= it->Hi;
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
  // Reached only by a value outside the cases above.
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
  // Works on the raw enumerator values 11 to 14, so renumbering Source would change the answer
  // without a compile error.
  int v = static_cast<int>(s);
  return v >= 11 && v <= 14;
}

namespace {

// FNV-1a taken over a name from its last byte back, so one pass yields the hash of every
// suffix; the finishing mix spreads those bits over the table's index and tag.
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;

// The cast keeps bytes above 0x7f from being sign-extended into the upper bits of the hash.
inline uint64_t HashStep(uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
}

// Applied to a copy of the running hash. The scan must go on from the unfinished value, or longer
// suffixes would hash differently from SuffixHash.
inline uint64_t HashFinish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Must give what DomainQuery computes for the same suffix: same seed, last byte first, lower-case
// input.
uint64_t SuffixHash(std::string_view key) {
  uint64_t h = kHashSeed;
  for (size_t i = key.size(); i-- > 0;) h = HashStep(h, key[i]);
  return HashFinish(h);
}

// Lengths of 255 and more share the last bit of a 256-bit filter, so for those the filter can only
// say "maybe".
inline size_t LengthBit(size_t length) {
  return std::min<size_t>(length, 255);
}

}  // namespace

// A name lowered once, with the start and hash of each of its suffixes, so that every domain
// set a decision asks reuses them: a name that matches nothing costs one pass over its bytes
// and a few probes, whatever the sets hold.
class DomainQuery {
 public:
  // Walks from the end, recording a suffix at each label start. "a.b.com" gives com at 4, b.com at
  // 2 and a.b.com at 0. One trailing dot is dropped first, so "example.com." and "example.com"
  // match alike.
  explicit DomainQuery(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    char* out = inlineName_;
    if (name.size() > sizeof(inlineName_)) {
      heapName_.resize(name.size());
      out = heapName_.data();
    }
    uint64_t h = kHashSeed;
    for (size_t i = name.size(); i-- > 0;) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out[i] = c;
      h = HashStep(h, c);
      if (i == 0 || name[i - 1] == '.') Add(i, HashFinish(h));
    }
    name_ = std::string_view(out, name.size());
  }
  // Copying is barred because name_ may point into this object's own inline buffer.
  DomainQuery(const DomainQuery&) = delete;
  DomainQuery& operator=(const DomainQuery&) = delete;

  std::string_view Name() const { return name_; }
  // Suffixes, shortest first.
  size_t Count() const { return count_; }
  size_t Start(size_t i) const { return i < kInline ? inline_[i].Start : heap_[i - kInline].Start; }
  uint64_t Hash(size_t i) const { return i < kInline ? inline_[i].Hash : heap_[i - kInline].Hash; }

 private:
  struct Suffix {
    size_t Start;
    uint64_t Hash;
  };
  static constexpr size_t kInline = 32;

  // The first 32 suffixes need no allocation; later ones go to heap_, where suffix i sits at i -
  // 32.
  void Add(size_t start, uint64_t hash) {
    if (count_ < kInline)
      inline_[count_] = {start, hash};
    else
      heap_.push_back({start, hash});
    ++count_;
  }

  char inlineName_[256];
  std::string heapName_;
  std::string_view name_;
  Suffix inline_[kInline];
  std::vector<Suffix> heap_;
  size_t count_ = 0;
};

DomainSet NewDomainSet(const std::vector<std::string>& patterns) {
  DomainSet set;
  // Grows to a power of two at least twice the pattern count, so 5 patterns get 16 slots. That
  // lets a mask replace the modulo and leaves empty slots, without which a failed probe would not
  // end.
  size_t capacity = 8;
  while (capacity < patterns.size() * 2) capacity <<= 1;
  set.slots_.assign(capacity, {});
  const size_t mask = capacity - 1;
  size_t bytes = 0;
  // Only an estimate: lowered copies of mixed-case patterns come on top, and the buffer then
  // grows.
  for (const auto& p : patterns) bytes += p.size() + sizeof(DomainSet::Record);
  set.text_.reserve(bytes);
  std::string key;
  for (const auto& p : patterns) {
    const std::string_view rule = base::TrimSpace(p);
    // "*.example.com" and "example.com" share one key and match the same names, the bare domain
    // included. Only the text reported as the rule differs.
    const size_t skip = rule.rfind("*.", 0) == 0 ? 2 : 0;
    const std::string_view bare = rule.substr(skip);
    if (bare.empty() || bare[0] == '#') continue;
    key.assign(bare);
    LowerInPlace(key);
    const uint64_t hash = SuffixHash(key);
    // The slot comes from the low bits and the tag from the high ones, so keys that land in the
    // same slot usually still differ by tag.
    const auto tag = static_cast<uint32_t>(hash >> 32);
    size_t i = hash & mask;
    bool seen = false;  // the first pattern of a suffix wins
    for (; set.slots_[i].Ref != 0; i = (i + 1) & mask) {
      if (set.slots_[i].Tag == tag && set.Key(set.slots_[i].Ref) == key) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    // An already lower-case pattern holds its own key: "*.example.com" is stored once with KeyAt
    // 2. "*.Example.com" needs a lowered copy behind the rule text, so KeyAt is 13.
    const bool shared = key == bare;
    DomainSet::Record r{static_cast<uint32_t>(rule.size()), static_cast<uint32_t>(key.size()),
                        static_cast<uint32_t>(shared ? skip : rule.size())};
    const size_t at = set.text_.size();
    // Checked before anything is appended, because slots keep offsets in 32 bits.
    if (at + sizeof r + rule.size() + (shared ? 0 : key.size()) >= UINT32_MAX)
      throw std::length_error("domain set: the rules exceed 4 GiB");
    set.text_.append(reinterpret_cast<const char*>(&r), sizeof r);
    set.text_.append(rule);
    if (!shared) set.text_.append(key);
    // The offset is stored plus one so that 0 can mean an empty slot; RecordAt, Rule and Key
    // subtract it again.
    set.slots_[i] = {tag, static_cast<uint32_t>(at + 1)};
    ++set.size_;
    const size_t bit = LengthBit(key.size());
    set.lengths_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  set.text_.shrink_to_fit();
  return set;
}

DomainSet::Record DomainSet::RecordAt(uint32_t ref) const {
  Record r;
  // Records lie between strings at arbitrary offsets, so the bytes are copied out rather than read
  // through a possibly misaligned pointer.
  std::memcpy(&r, text_.data() + ref - 1, sizeof r);
  return r;
}

// The view points into text_ and lasts only as long as the set, which is why MatchRule and Explain
// copy it.
std::string_view DomainSet::Rule(uint32_t ref) const {
  return {text_.data() + ref - 1 + sizeof(Record), RecordAt(ref).RuleLength};
}

std::string_view DomainSet::Key(uint32_t ref) const {
  const Record r = RecordAt(ref);
  return {text_.data() + ref - 1 + sizeof(Record) + r.KeyAt, r.KeyLength};
}

// Needs a built table: with no slots the mask would wrap around. Find makes sure of that by
// returning early for an empty set.
uint32_t DomainSet::Probe(std::string_view suffix, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const auto tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.Ref == 0) return 0;
    // The full key is compared after the tag, so a hash collision cannot produce a false match.
    if (s.Tag == tag && Key(s.Ref) == suffix) return s.Ref;
  }
}

uint32_t DomainSet::Find(const DomainQuery& query, bool longest) const {
  if (size_ == 0) return 0;
  const std::string_view name = query.Name();
  const size_t n = query.Count();
  for (size_t k = 0; k < n; ++k) {
    // Suffixes are stored shortest first, so the longest match is sought from the back.
    const size_t i = longest ? n - 1 - k : k;
    const size_t start = query.Start(i);
    const size_t bit = LengthBit(name.size() - start);
    if (!((lengths_[bit >> 6] >> (bit & 63)) & 1)) continue;
    if (const uint32_t ref = Probe(name.substr(start), query.Hash(i))) return ref;
  }
  return 0;
}

bool DomainSet::Match(std::string_view name) const {
  if (size_ == 0) return false;
  // Any hit will do for a yes or no, so the search order does not affect the result.
  return Find(DomainQuery(name), false) != 0;
}

std::optional<std::string> DomainSet::MatchRule(std::string_view name) const {
  if (size_ == 0) return std::nullopt;
  // With rules "a.com" and "*.x.a.com", the name "b.x.a.com" yields "*.x.a.com": the longest
  // suffix wins, reported as it was written.
  if (const uint32_t ref = Find(DomainQuery(name), true)) return std::string(Rule(ref));
  return std::nullopt;
}

base::Result<CIDRSet> NewCIDRSet(const std::vector<std::string>& lines) {
  CIDRSet set;
  for (const auto& line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    auto prefix = base::IPPrefix::Parse(t);
    // Lines that do not parse are passed over, so one bad line does not cost the rest of the list.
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
  // Has to happen before the set is used, since Contains searches by halves.
  SortAndMerge(set.v4_);
  SortAndMerge(set.v6_);
  return set;
}

bool CIDRSet::Contains(const base::IPAddr& addr) const {
  // Addresses with a zone never match here, whereas EgressSet::Lookup strips the zone first.
  if (!addr.IsValid() || !addr.Zone().empty()) return false;
  if (addr.Is4()) return InRanges(v4_, addr.V4());
  return InRanges(v6_, Value16(addr.As16()));
}

base::Result<EgressSet> NewEgressSet(const std::vector<std::pair<std::string, std::string>>& pairs) {
  EgressSet set;
  for (const auto& [rawName, rawRange] : pairs) {
    std::string name(base::TrimSpace(rawName));
    std::string range(base::TrimSpace(rawRange));
    // Unlike NewCIDRSet, one bad pair fails the whole set. This also guarantees that stored names
    // are not empty.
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
  // The first matching entry in input order wins, not the narrowest, so a /24 must be listed
  // before a /8 that contains it.
  for (const auto& e : entries_)
    if (e.Prefix.Contains(a)) return e.Name;
  return std::nullopt;
}

// Each name appears once, in order of first use.
std::vector<std::string> EgressSet::Names() const {
  std::vector<std::string> names;
  for (const auto& e : entries_)
    if (std::find(names.begin(), names.end(), e.Name) == names.end()) names.push_back(e.Name);
  return names;
}

// A domain takes precedence: if one is given, the address is not looked at, even when no domain
// rule matches.
std::pair<Decision, Reason> Router::Explain(const Meta& meta) const {
  if (!meta.Domain.empty()) {
    const DomainQuery query(meta.Domain);
    // Holds references to the router's own pointers, which avoids reference counting but ties the
    // steps to this call.
    struct Step {
      const std::shared_ptr<const DomainSet>& set;
      Decision decision;
      route::Source source;
    };
    // Order is priority. A user proxy rule for "a.com" beats a user direct rule for "x.a.com",
    // because suffix length counts only within one set.
    const Step steps[] = {
        {UserProxy, Decision::Proxy, Source::UserProxy},
        {UserDirect, Decision::Direct, Source::UserDirect},
        {SharedProxy, Decision::Proxy, Source::SharedProxy},
        {SharedDirect, Decision::Direct, Source::SharedDirect},
    };
    for (const auto& s : steps)
      if (s.set)
        if (const uint32_t ref = s.set->Find(query, true))
          return {s.decision, {s.source, std::string(s.set->Rule(ref))}};
    // Comes last, so user and shared rules can override it, and GlobalProxy switches it off. No
    // rule text is reported, so the shortest match is enough.
    if (!GlobalProxy && ChinaDomain && ChinaDomain->Find(query, false))
      return {Decision::Direct, {Source::ChinaDomain, ""}};
    return {Decision::Proxy, {Source::Default, ""}};
  }
  if (meta.IP.IsValid()) return ExplainIP(meta.IP);
  return {Decision::Proxy, {Source::Default, ""}};
}

std::pair<Decision, Reason> Router::ExplainIP(const base::IPAddr& addr) const {
  // Egress ranges come before the address sets below, so they also override the user's own proxy
  // and direct addresses.
  if (UserEgress)
    if (auto name = UserEgress->Lookup(addr)) return {Decision::Via, {Source::UserEgress, std::move(*name)}};
  struct Step {
    const std::shared_ptr<const CIDRSet>& set;
    Decision decision;
    route::Source source;
  };
  // User sets come first, then private ranges, then shared sets, so a shared rule cannot redirect
  // a private address. GlobalProxy does not affect these steps, only the one after them.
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
  // An empty result clearly means "no egress", as NewEgressSet refuses empty names.
  return UserEgress->Lookup(addr).value_or("");
}

std::string EgressFor(const Router* router, const base::IPAddr& addr) {
  // A null router is allowed and answers like one without egress rules.
  return router ? router->EgressFor(addr) : "";
}

}  // namespace qv::route
