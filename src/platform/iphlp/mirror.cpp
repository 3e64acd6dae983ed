/*
 * Turns two snapshots of the machine into an ordered list of kernel edits and runs them.
 * MirrorChange flattens each snapshot into routes, addresses and resolvers, and the differences
 * between the lists become steps, each paired with its inverse for rollback. The kernel is not
 * queried, so the first snapshot has to describe what it already holds. Resolvers come last and
 * are written as one list, once the steps are through.
 */
#include "platform/iphlp/mirror.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "platform/enforce/enforce.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::iphlp::internal {

namespace {

using base::Error;
namespace en = platform::enforce;

const Interface* Find(const Machine& m, Luid luid) {
  for (const auto& i : m.interfaces)
    if (i.luid == luid) return &i;
  return nullptr;
}

// The routes the kernel holds for the model: those through interfaces that are up (the
// only ones a route lookup uses), at the metric a lookup weighs them by.
std::vector<en::KernelRoute> KernelRoutes(const Machine& m) {
  std::vector<en::KernelRoute> out;
  for (const auto& r : m.routes) {
    const Interface* ifc = Find(m, r.luid);
    auto p = base::IPPrefix::Parse(r.prefix);
    // A route skipped here drops out of the list, so an interface going down shows up in
    // MirrorChange as deletions and coming up as additions.
    if (!ifc || !p || ifc->status != OperStatus::kUp) continue;
    en::KernelRoute k;
    k.Prefix = p->Masked();
    if (auto hop = base::IPAddr::Parse(r.next_hop); hop && !hop->IsUnspecified()) k.Gateway = *hop;
    k.Device = ifc->alias;
    // Summed in 64 bits and capped: 4294967295 + 25 would wrap to 24 in 32 bits and turn the worst
    // route into a preferred one.
    uint64_t sum = uint64_t{r.metric} + (p->Addr().Is4() ? ifc->metric_v4 : ifc->metric_v6);
    k.Priority = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    out.push_back(std::move(k));
  }
  return out;
}

using Addr = std::pair<std::string, base::IPPrefix>;

// Unlike routes, addresses are listed for interfaces that are down too.
std::vector<Addr> Addresses(const Machine& m) {
  std::vector<Addr> out;
  for (const auto& i : m.interfaces)
    for (const auto& a : i.addresses)
      if (auto p = base::IPPrefix::Parse(a)) out.emplace_back(i.alias, *p);
  return out;
}

// Every resolver of the interfaces that are up, the lowest interface metric first.
std::vector<std::string> Resolvers(const Machine& m) {
  std::vector<const Interface*> ifs;
  for (const auto& i : m.interfaces)
    if (i.status == OperStatus::kUp && !i.dns_servers.empty()) ifs.push_back(&i);
  // Stable, so interfaces with equal metrics keep the model's order and the list does not change
  // without cause.
  std::stable_sort(ifs.begin(), ifs.end(),
                   [](const Interface* a, const Interface* b) { return a->metric_v4 < b->metric_v4; });
  std::vector<std::string> out;
  for (const auto* i : ifs)
    for (const auto& s : i->dns_servers)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

template <class T>
std::vector<T> Minus(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  for (const auto& x : a)
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  return out;
}

// A deletion the kernel already made (the device went, or took its routes with it) is
// no refusal: the kernel is where the model wants it.
bool AlreadyGone(const Error& e) {
  auto n = ErrnoOf(e);
  return n && (*n == ESRCH || *n == ENODEV || *n == EADDRNOTAVAIL || *n == ENOENT);
}

struct Step {
  std::function<Error()> run;
  std::function<Error()> undo;
  bool deletion;
};

}  // namespace

Error MirrorChange(const Machine& before, const Machine& after) {
  auto r0 = KernelRoutes(before), r1 = KernelRoutes(after);
  auto a0 = Addresses(before), a1 = Addresses(after);
  std::vector<Step> steps;
  // Deletions go before additions: a metric raised from 25 to 40 removes the route at 25, then
  // adds it at 40.
  for (const auto& r : Minus(r0, r1))
    steps.push_back({[r] { return en::DeleteRoute(r); }, [r] { return en::AddRoute(r); }, true});
  for (const auto& [dev, p] : Minus(a0, a1))
    steps.push_back(
        {[dev, p] { return en::DeleteAddress(dev, p); }, [dev, p] { return en::AddAddress(dev, p); }, true});
  for (const auto& [dev, p] : Minus(a1, a0))
    steps.push_back(
        {[dev, p] { return en::AddAddress(dev, p); }, [dev, p] { return en::DeleteAddress(dev, p); }, false});
  for (const auto& r : Minus(r1, r0))
    steps.push_back({[r] { return en::AddRoute(r); }, [r] { return en::DeleteRoute(r); }, false});

  for (size_t i = 0; i < steps.size(); ++i) {
    Error e = steps[i].run();
    if (!e || (steps[i].deletion && AlreadyGone(e))) continue;
    // Newest first, leaving out the refused step: a refusal at i = 2 undoes 1, then 0.
    for (size_t j = i; j-- > 0;) (void)steps[j].undo();
    return e;
  }
  auto s0 = Resolvers(before), s1 = Resolvers(after);
  // Order counts, so a metric change that only reorders resolvers still rewrites them.
  if (s0 != s1) {
    if (Error e = en::WriteResolvers(s1)) {
      for (size_t j = steps.size(); j-- > 0;) (void)steps[j].undo();
      return e;
    }
  }
  return {};
}

}  // namespace qv::platform::iphlp::internal
