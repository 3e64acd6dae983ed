#pragma once
// The real addresses that split-DNS answers handed out: a connection to one of them,
// when no name is known for it, goes direct. Grows for the life of the Core.
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "base/netaddr.h"

namespace qv::splitdns {

struct IPHash {
  size_t operator()(const base::IPAddr& a) const;
};

class Set {
 public:
  void Add(const base::IPAddr& addr);
  // Exact comparison: an IPv4-mapped form is not its IPv4 address.
  bool Contains(const base::IPAddr& addr) const;

 private:
  mutable std::shared_mutex mu_;  // guards m_
  std::unordered_set<base::IPAddr, IPHash> m_;
};

}  // namespace qv::splitdns
