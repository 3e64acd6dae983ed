#pragma once
// The fake-address pool: DNS answers hand out addresses from a reserved prefix, and a
// later connection to one of them is routed by the name that was asked for. Lives only
// in memory; once the prefix is used up, a new name takes over the address handed out
// longest ago.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::fakeip {

struct IPHash {
  size_t operator()(const base::IPAddr& a) const;
};

// Names are looked up by view, so that asking for a name already held allocates nothing.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Pool {
 public:
  explicit Pool(base::IPPrefix prefix);

  // The name's address, a new one when it has none.
  base::IPAddr Alloc(std::string_view name);
  // The name that currently holds the address.
  std::optional<std::string> Domain(const base::IPAddr& addr) const;
  // Whether the address lies in the prefix (no lock: the prefix never changes).
  bool Contains(const base::IPAddr& addr) const { return prefix_.Contains(addr); }
  const base::IPPrefix& Prefix() const { return prefix_; }

 private:
  mutable std::mutex mu_;  // guards next_, d2ip_ and ip2d_
  const base::IPPrefix prefix_;
  base::IPAddr next_;
  std::unordered_map<std::string, base::IPAddr, NameHash, std::equal_to<>> d2ip_;
  std::unordered_map<base::IPAddr, std::string, IPHash> ip2d_;
};

// A pool over the prefix text ("198.18.0.0/15", IPv4 or IPv6). Errors read "fakeip cidr: ...".
base::Result<std::shared_ptr<Pool>> New(std::string_view cidr);

}  // namespace qv::fakeip
