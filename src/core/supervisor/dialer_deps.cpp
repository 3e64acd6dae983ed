#include "core/supervisor/dialer_deps.h"

namespace qv::supervisor {

AppTraffic::AppTraffic(base::Duration window)
    : expires_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(window)) {}

uint64_t AppTraffic::Record(uint16_t port, bool udp, std::string_view path, std::string_view source,
                            std::string_view rule, std::string_view destination) {
  std::lock_guard lk(mu_);
  uint64_t id = ++next_id_;
  Key key{port, udp};
  live_[id] = key;
  live_count_[key]++;
  if (active()) {
    if (!udp) bytes_.erase(key);  // a TCP port reused by a new connection starts from zero
    ring_.push_back(AppRecord{std::chrono::system_clock::now(), port, udp, std::string(path),
                              std::string(source), std::string(rule), std::string(destination)});
    if (ring_.size() > kRingSize) ring_.pop_front();
  }
  return id;
}

void AppTraffic::ConnClosed(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  auto c = live_count_.find(it->second);
  if (c != live_count_.end() && --c->second <= 0) live_count_.erase(c);
  live_.erase(it);
}

void AppTraffic::add(uint16_t port, bool udp, int64_t n, bool up) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  if (!active()) return;
  auto& b = bytes_[{port, udp}];
  (up ? b.first : b.second) += n;
}

std::vector<AppRecord> AppTraffic::Records() const {
  std::lock_guard lk(mu_);
  return {ring_.begin(), ring_.end()};
}

int AppTraffic::Live(uint16_t port, bool udp) const {
  std::lock_guard lk(mu_);
  auto it = live_count_.find({port, udp});
  return it == live_count_.end() ? 0 : it->second;
}

std::pair<int64_t, int64_t> AppTraffic::Bytes(uint16_t port, bool udp) const {
  std::lock_guard lk(mu_);
  auto it = bytes_.find({port, udp});
  return it == bytes_.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
}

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
