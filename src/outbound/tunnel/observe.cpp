// Liveness evidence from real traffic: every connection through a tunnel's SOCKS port
// reports bytes that arrive and connections that stall.
#include <atomic>
#include <mutex>
#include <tuple>

#include "base/context.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::tunnel {

namespace {

namespace asio = boost::asio;

// What the stall timer shares with its connection: it may fire on the timer thread after
// the connection has been closed or destroyed. The timer is a context deadline, so it
// costs an entry in the timer service and no thread.
struct stallState {
  explicit stallState(std::shared_ptr<Tunnel> tun) : t(std::move(tun)) {}
  const std::shared_ptr<Tunnel> t;
  std::atomic<bool> got{false};
  std::mutex mu;  // guards armed, closed and disarm
  bool armed = false;
  bool closed = false;
  base::CancelFunc disarm;

  // Called outside mu: ending the timer's context runs its callback, which takes mu.
  void close() {
    base::CancelFunc c;
    {
      std::lock_guard<std::mutex> lk(mu);
      closed = true;
      c = std::move(disarm);
      disarm = nullptr;
    }
    if (c) c({});
  }
};

class observedConn : public netconn::WrappedConn {
 public:
  observedConn(netconn::ConnPtr c, std::shared_ptr<Tunnel> t, bool tcp)
      : WrappedConn(std::move(c)), s_(std::make_shared<stallState>(std::move(t))), tcp_(tcp) {}
  ~observedConn() override { s_->close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r.ok() && *r > 0) {
      s_->got.store(true, std::memory_order_release);
      s_->t->NoteAlive();
    }
    co_return r;
  }
  // What arrives is noted by the Read that follows a WaitReadable.
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (tcp_ && !buf.empty() && !s_->got.load(std::memory_order_acquire)) arm();
    co_return co_await inner_->Write(buf);
  }
  base::Error Close() override {
    s_->close();
    return inner_->Close();
  }
  // A connection that cannot half-close (a datagram one) is left as it is.
  base::Error CloseWrite() override {
    auto err = inner_->CloseWrite();
    if (base::Is(err, netconn::ErrNotSupported)) return {};
    return err;
  }

 private:
  void arm() {
    Time firstWrite;
    base::Context timer;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      if (s_->armed || s_->closed) return;
      s_->armed = true;
      firstWrite = s_->t->Clock().Now();
      std::tie(timer, s_->disarm) =
          base::WithTimeout(base::Context::Background(), s_->t->Timing().StallAfter);
    }
    std::weak_ptr<stallState> weak = s_;
    // Runs at the deadline, or at once on the closing thread when close() disarms it.
    timer.OnDone([weak, firstWrite] {
      auto st = weak.lock();
      if (!st) return;
      bool closed;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        closed = st->closed;
      }
      if (!closed && !st->got.load(std::memory_order_acquire)) st->t->NoteFailure(firstWrite);
    });
  }

  std::shared_ptr<stallState> s_;
  const bool tcp_;
};

class observedDialer : public netconn::ContextDialer {
 public:
  observedDialer(std::shared_ptr<Tunnel> t, netconn::DialerPtr d) : t_(std::move(t)), d_(std::move(d)) {}
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                              std::string address) override {
    Time start = t_->Clock().Now();
    t_->NoteDialing(start);
    bool tcp = network.rfind("udp", 0) != 0;
    auto r = co_await d_->DialContext(ctx, std::move(network), std::move(address));
    if (!r.ok()) {
      // A dial its caller abandoned says nothing about the tunnel.
      if (!ctx.Done()) t_->NoteFailure(start);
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
