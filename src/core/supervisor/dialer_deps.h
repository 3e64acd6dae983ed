#pragma once
// What the Core hands the dialer: per-application attribution, the server-address
// predicate and the direct dialer.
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

struct AppRecord {
  base::Time time;
  uint16_t port = 0;
  bool udp = false;
  std::string path, source, rule, destination;
};

// Attribution of flows to the applications' ports for a window of time after it starts:
// the dialer's recorder and the TUN engine's byte attribution.
class AppTraffic final : public dialer::AppRecorder, public tun::ByteAttributor {
 public:
  static constexpr size_t kRingSize = 1024;
  explicit AppTraffic(base::Duration window);

  uint64_t Record(uint16_t port, bool udp, std::string_view path, std::string_view source,
                  std::string_view rule, std::string_view destination) override;
  void ConnClosed(uint64_t id) override;
  void AddUp(uint16_t port, bool udp, int64_t n) override { add(port, udp, n, true); }
  void AddDown(uint16_t port, bool udp, int64_t n) override { add(port, udp, n, false); }

  std::vector<AppRecord> Records() const;
  int Live(uint16_t port, bool udp) const;
  std::pair<int64_t, int64_t> Bytes(uint16_t port, bool udp) const;  // up, down

 private:
  using Key = std::pair<uint16_t, bool>;
  bool active() const { return std::chrono::steady_clock::now() < expires_; }
  void add(uint16_t port, bool udp, int64_t n, bool up);

  const std::chrono::steady_clock::time_point expires_;
  mutable std::mutex mu_;  // guards everything below
  uint64_t next_id_ = 0;
  std::map<uint64_t, Key> live_;
  std::map<Key, int> live_count_;
  std::map<Key, std::pair<int64_t, int64_t>> bytes_;
  std::deque<AppRecord> ring_;
};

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
