// Liveness evidence from real traffic: every connection through a tunnel's SOCKS port
// reports bytes that arrive and connections that stall.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {

namespace {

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

class observedConn : public Conn, public HalfCloser, public std::enable_shared_from_this<observedConn> {
 public:
  observedConn(std::shared_ptr<Conn> c, std::shared_ptr<Tunnel> t, bool tcp)
      : c_(std::move(c)), t_(std::move(t)), tcp_(tcp) {}
  ~observedConn() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (armed_ && !closed_) timerQueue::get().cancel(timer_);
  }

  IOResult Read(char* b, size_t n) override {
    auto r = c_->Read(b, n);
    if (r.n > 0) {
      got_.store(true, std::memory_order_release);
      t_->noteAlive();
    }
    return r;
  }
  IOResult Write(const char* b, size_t n) override {
    if (tcp_ && n > 0 && !got_.load(std::memory_order_acquire)) arm();
    return c_->Write(b, n);
  }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      if (armed_) timerQueue::get().cancel(timer_);
    }
    return c_->Close();
  }
  base::Error CloseWrite() override {
    if (auto* h = dynamic_cast<HalfCloser*>(c_.get())) return h->CloseWrite();
    return {};
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }

 private:
  void arm() {
    std::lock_guard<std::mutex> lk(mu_);
    if (armed_ || closed_) return;
    armed_ = true;
    Time firstWrite = t_->clock().Now();
    std::weak_ptr<observedConn> self = weak_from_this();
    timer_ = timerQueue::get().after(t_->params().stallAfter, [self, firstWrite] {
      auto me = self.lock();
      if (!me) return;
      bool closed;
      {
        std::lock_guard<std::mutex> lk(me->mu_);
        closed = me->closed_;
      }
      if (!closed && !me->got_.load(std::memory_order_acquire)) me->t_->noteFailure(firstWrite);
    });
  }

  std::shared_ptr<Conn> c_;
  std::shared_ptr<Tunnel> t_;
  const bool tcp_;
  std::atomic<bool> got_{false};
  std::mutex mu_;  // guards armed_, closed_ and timer_
  bool armed_ = false;
  bool closed_ = false;
  uint64_t timer_ = 0;
};

class observedDialer : public ContextDialer {
 public:
  observedDialer(std::shared_ptr<Tunnel> t, std::shared_ptr<ContextDialer> d)
      : t_(std::move(t)), d_(std::move(d)) {}
  base::Result<std::shared_ptr<Conn>> DialContext(const base::Context& ctx, const std::string& network,
                                                  const std::string& address) override {
    Time start = t_->clock().Now();
    t_->noteDialing(start);
    auto r = d_->DialContext(ctx, network, address);
    if (!r.ok()) {
      // A dial its caller abandoned says nothing about the tunnel.
      if (!ctx.Done()) t_->noteFailure(start);
      return r.error();
    }
    bool tcp = network.rfind("udp", 0) != 0;
    return std::shared_ptr<Conn>(std::make_shared<observedConn>(*r, t_, tcp));
  }

 private:
  std::shared_ptr<Tunnel> t_;
  std::shared_ptr<ContextDialer> d_;
};

}  // namespace

std::shared_ptr<ContextDialer> Tunnel::Observe(std::shared_ptr<ContextDialer> dialer) {
  if (!dialer) return nullptr;
  return std::make_shared<observedDialer>(shared_from_this(), std::move(dialer));
}

}  // namespace qv::tunnel
