// Liveness evidence from real traffic: every connection through a tunnel's SOCKS port
// reports bytes that arrive and connections that stall.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::tunnel {

namespace {

namespace asio = boost::asio;

// One thread runs every stall timer of the process; a connection costs at most one entry.
class timerQueue {
 public:
  static timerQueue& get() {
    static timerQueue* q = new timerQueue();  // lives as long as the process
    return *q;
  }
  uint64_t after(Duration d, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = ++next_;
    auto at = std::chrono::steady_clock::now() + d;
    byTime_.emplace(std::make_pair(at, id), std::move(fn));
    byId_[id] = at;
    cv_.notify_all();
    return id;
  }
  void cancel(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    byTime_.erase({it->second, id});
    byId_.erase(it);
  }

 private:
  timerQueue() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = byTime_.begin();
      // A copy: the entry may be cancelled (erased) while this waits.
      const auto due = it->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(it->second);
      byId_.erase(it->first.second);
      byTime_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;  // guards byTime_, byId_, next_
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> byTime_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> byId_;
  uint64_t next_ = 0;
};

// What the stall timer shares with its connection: it may fire on the timer thread after
// the connection has been closed or destroyed.
struct stallState {
  explicit stallState(std::shared_ptr<Tunnel> tun) : t(std::move(tun)) {}
  const std::shared_ptr<Tunnel> t;
  std::atomic<bool> got{false};
  std::mutex mu;  // guards armed, closed and timer
  bool armed = false;
  bool closed = false;
  uint64_t timer = 0;
};

class observedConn : public netconn::Conn {
 public:
  observedConn(netconn::ConnPtr c, std::shared_ptr<Tunnel> t, bool tcp)
      : c_(std::move(c)), s_(std::make_shared<stallState>(std::move(t))), tcp_(tcp) {}
  ~observedConn() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->armed && !s_->closed) timerQueue::get().cancel(s_->timer);
    s_->closed = true;
  }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await c_->Read(buf);
    if (r.ok() && *r > 0) {
      s_->got.store(true, std::memory_order_release);
      s_->t->noteAlive();
    }
    co_return r;
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (tcp_ && !buf.empty() && !s_->got.load(std::memory_order_acquire)) arm();
    co_return co_await c_->Write(buf);
  }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->closed = true;
      if (s_->armed) timerQueue::get().cancel(s_->timer);
    }
    return c_->Close();
  }
  // A connection that cannot half-close (a datagram one) is left as it is.
  base::Error CloseWrite() override {
    auto err = c_->CloseWrite();
    if (base::Is(err, netconn::ErrNotSupported)) return {};
    return err;
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  void arm() {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->armed || s_->closed) return;
    s_->armed = true;
    Time firstWrite = s_->t->clock().Now();
    std::weak_ptr<stallState> weak = s_;
    s_->timer = timerQueue::get().after(s_->t->params().stallAfter, [weak, firstWrite] {
      auto st = weak.lock();
      if (!st) return;
      bool closed;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        closed = st->closed;
      }
      if (!closed && !st->got.load(std::memory_order_acquire)) st->t->noteFailure(firstWrite);
    });
  }

  netconn::ConnPtr c_;
  std::shared_ptr<stallState> s_;
  const bool tcp_;
};

class observedDialer : public netconn::ContextDialer {
 public:
  observedDialer(std::shared_ptr<Tunnel> t, netconn::DialerPtr d) : t_(std::move(t)), d_(std::move(d)) {}
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                              std::string address) override {
    Time start = t_->clock().Now();
    t_->noteDialing(start);
    bool tcp = network.rfind("udp", 0) != 0;
    auto r = co_await d_->DialContext(ctx, std::move(network), std::move(address));
    if (!r.ok()) {
      // A dial its caller abandoned says nothing about the tunnel.
      if (!ctx.Done()) t_->noteFailure(start);
      co_return r.error();
    }
    co_return netconn::ConnPtr(std::make_unique<observedConn>(std::move(*r), t_, tcp));
  }

 private:
  std::shared_ptr<Tunnel> t_;
  netconn::DialerPtr d_;
};

}  // namespace

netconn::DialerPtr Tunnel::Observe(netconn::DialerPtr dialer) {
  if (!dialer) return nullptr;
  return std::make_shared<observedDialer>(shared_from_this(), std::move(dialer));
}

}  // namespace qv::tunnel
