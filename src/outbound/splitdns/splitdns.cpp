/*
 * Hashes addresses by their 16-byte form and keeps them in a set where lookups share the lock and
 * an insertion holds it alone.
 */
#include "outbound/splitdns/splitdns.h"

#include <mutex>

namespace qv::splitdns {

size_t IPHash::operator()(const base::IPAddr& a) const {
  auto b = a.As16();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void Set::Add(const base::IPAddr& addr) {
  std::unique_lock lk(mu_);
  m_.insert(addr);
}

bool Set::Contains(const base::IPAddr& addr) const {
  std::shared_lock lk(mu_);
  return m_.count(addr) != 0;
}

}  // namespace qv::splitdns
