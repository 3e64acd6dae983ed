#pragma once
// Test doubles for supervision: a clock whose waits pass at once up to a limit, and a
// runner that "runs" until it is killed or told to exit; bounded reads for connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/tunnel/clock.h"
#include "outbound/tunnel/runner.h"

namespace qv::tunnel::testing {

// Waits that end before `limit` pass instantly (virtual time jumps to their deadline);
// a wait past the limit blocks for real until woken (bounded by 20 s), with time frozen.
class AutoClock : public Clock {
 public:
  explicit AutoClock(Duration limit) : now_(std::chrono::seconds(1'800'000'000)), limit_(now_ + limit) {}
  Time Now() override {
    std::lock_guard<std::mutex> lk(m_);
    return now_;
  }
  Time Origin() const { return origin_; }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lk(m_);
    now_ += d;
  }
  void SetLimitFromOrigin(Duration d) {
    std::lock_guard<std::mutex> lk(m_);
    limit_ = origin_ + d;
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    {
      std::lock_guard<std::mutex> g(m_);
      if (deadline <= limit_) {
        if (deadline > now_) now_ = deadline;
        return pred();
      }
    }
    parked_.fetch_add(1);
    bool woke = cv.wait_for(lk, std::chrono::seconds(20), pred);
    parked_.fetch_sub(1);
    return woke;
  }
  // Someone waits past the limit: the supervision has nothing left to do until it is woken.
  bool Parked() const { return parked_.load() > 0; }
  // Seconds since the clock's origin.
  double Secs(Time t) const { return std::chrono::duration<double>(t - origin_).count(); }

 private:
  std::mutex m_;
  std::atomic<int> parked_{0};
  Time now_;
  const Time origin_{std::chrono::seconds(1'800'000'000)};
  Time limit_;
};

class FakeRunner : public Runner {
 public:
  base::Error Kill() override {
    std::lock_guard<std::mutex> lk(m_);
    gone_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error Wait() override {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return gone_; });
    return base::New("signal: killed");
  }
  void Exit() { (void)Kill(); }
  bool Killed() {
    std::lock_guard<std::mutex> lk(m_);
    return gone_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool gone_ = false;
};

namespace detail {
inline boost::asio::awaitable<base::Result<bool>> readInto(netconn::Conn& c, std::string& got) {
  if (auto e = co_await netconn::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    co_return e;
  co_return true;
}
}  // namespace detail

// Exactly n bytes read within limit, or "" when they do not come.
inline boost::asio::awaitable<std::string> ReadWithin(netconn::Conn& c, size_t n, Duration limit) {
  auto deadline = base::WithTimeout(base::Context::Background(), limit);
  std::string got(n, '\0');
  auto r = co_await netconn::WithContext<bool>(deadline.first, detail::readInto(c, got));
  deadline.second({});
  if (!r.ok()) got.clear();
  co_return got;
}

inline boost::asio::awaitable<base::Error> WriteText(netconn::Conn& c, std::string text) {
  co_return co_await netconn::WriteAll(c,
                                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qv::tunnel::testing
