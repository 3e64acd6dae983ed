#pragma once
// What the Core hands the dialer: the server-address predicate and the direct dialer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "outbound/dialer/dialer.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/tun/engine.h"

namespace qv::supervisor {

// The resolved addresses of the transports' servers, replaced as servers change.
class bypassStore {
 public:
  void Set(const std::vector<base::IPAddr>& addrs);
  // IPv4-mapped forms compare as IPv4.
  bool isServer(const base::IPAddr& addr) const;

 private:
  mutable std::mutex mu_;  // guards addrs_
  std::set<base::IPAddr> addrs_;
};

}  // namespace qv::supervisor
