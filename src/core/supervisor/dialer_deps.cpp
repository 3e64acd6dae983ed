/*
 * Keeps the server addresses as a set in unmapped form, built outside the lock and swapped in
 * whole, so lookups see one complete list.
 */
#include "core/supervisor/dialer_deps.h"

namespace qv::supervisor {

void bypassStore::Set(const std::vector<base::IPAddr>& addrs) {
  std::set<base::IPAddr> next;
  for (const auto& a : addrs)
    if (a.IsValid()) next.insert(a.Unmap());
  std::lock_guard lk(mu_);
  addrs_ = std::move(next);
}

bool bypassStore::isServer(const base::IPAddr& addr) const {
  std::lock_guard lk(mu_);
  return addrs_.count(addr.Unmap()) != 0;
}

}  // namespace qv::supervisor
