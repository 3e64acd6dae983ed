#include "outbound/tun/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "outbound/userstack/stack.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace qv::tun {

using boost::system::error_code;
using netconn::Conn;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Bytes of one TCP flow's send ring: written by the relay, passed to the stack without a
// copy and released as the host acknowledges them.
constexpr size_t kSendRing = 256 * 1024;
// Received segments a TCP flow holds before the stack is asked to keep the rest.
constexpr size_t kMaxRxChains = 8192;
// Bytes a reader takes before the stack must reopen the window for them.
constexpr size_t kWindowUpdate = TCP_WND / 8;
// Datagrams a UDP flow holds in each direction; more received ones are dropped, like a
// full socket buffer, and a writer waits.
constexpr size_t kUDPQueue = 128;
// How long a closed TCP flow may keep unsent bytes towards a host that does not read.
constexpr int kLingerPolls = 60;  // at one poll a second

const base::Error ErrReset = base::New("connection reset by peer");
const base::Error ErrAborted = base::New("connection aborted");
const base::Error ErrOpCanceled = base::New("operation canceled");
const base::Error ErrShortWrite = base::New("short write");

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One suspended reader or writer of a near connection. Guarded by its flow's mutex;
// fired from the stack thread or by a cancellation, completed on the waiter's executor.
struct Waiter {
  std::function<void(error_code)> h;
  asio::any_io_executor ex;  // where the waiter resumes: never inline, the mutex is held here
  asio::cancellation_slot slot;

  void Fire(error_code ec) {
    if (!h) return;
    auto f = std::move(h);
    h = nullptr;
    auto s = slot;
    slot = {};
    asio::post(ex, [f = std::move(f), s, ec]() mutable {
      if (s.is_connected()) s.clear();
      f(ec);
    });
  }
};

// Suspends until ready() holds (checked under mu) or the waiter fires.
template <class Ready>
asio::awaitable<error_code> WaitOn(std::mutex& mu, Waiter& w, Ready ready) {
  auto [ec] = co_await asio::async_initiate<decltype(tuple_awaitable), void(error_code)>(
      [&mu, &w, ready](auto handler) {
        std::unique_lock lk(mu);
        auto slot = asio::get_associated_cancellation_slot(handler);
        w.ex = asio::get_associated_executor(handler);
        auto hp = std::make_shared<decltype(handler)>(std::move(handler));
        w.h = [hp](error_code ec) { std::move (*hp)(ec); };
        if (ready()) {
          w.Fire({});
          return;
        }
        if (slot.is_connected()) {
          w.slot = slot;
          slot.assign([&mu, &w](asio::cancellation_type) {
            std::lock_guard lk2(mu);
            w.Fire(asio::error::operation_aborted);
          });
        }
      },
      tuple_awaitable);
  co_return ec;
}

asio::awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

base::IPAddr addrToNetip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
    return base::IPAddr::FromV4(b);
  }
  if (IP_IS_V6(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
    return base::IPAddr::FromV6(b);
  }
  return {};
}

// Walks chains of received buffers, copying out of them without touching the stack.
size_t CopyFromChain(pbuf* p, size_t off, uint8_t* dst, size_t max) {
  size_t done = 0;
  for (pbuf* q = p; q && done < max; q = q->next) {
    if (off >= q->len) {
      off -= q->len;
      continue;
    }
    size_t n = std::min<size_t>(q->len - off, max - done);
    std::memcpy(dst + done, static_cast<const uint8_t*>(q->payload) + off, n);
    done += n;
    off = 0;
  }
  return done;
}

}  // namespace

// ----------------------------------------------------------------------------------------
// The engine's shared state: the stack thread, the I/O threads, the flows.

struct FlowState {
  virtual ~FlowState() = default;
  virtual void service() = 0;  // on the stack thread
  std::mutex mu;
  std::atomic<bool> queued{false};
  Engine::Impl* impl = nullptr;
};

struct TcpState;
struct UdpState;

struct Waker {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set by the stack thread just before it sleeps: a wake-up costs a system call only then,
  // since an awake stack thread looks at its queues again before it sleeps.
  std::atomic<bool> sleeping{false};
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void Wake() {
    if (!sleeping.exchange(false)) return;
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
};

struct Engine::Impl {
  Engine* eng = nullptr;
  std::shared_ptr<LinkEndpoint> link;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  // One event loop per I/O thread, each flow on one of them: a flow's hand-overs between its
  // reader, writer and timers stay on one thread and wake no other.
  struct IOLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  std::vector<std::unique_ptr<IOLoop>> loops;
  std::atomic<size_t> nextLoop{0};
  std::vector<std::thread> ioThreads;

  std::thread stackThread;
  std::atomic<bool> stopping{false};
  // Every dial runs under this context; Close cancels it, so no dial outlives the engine.
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<userstack::Stack> stack;  // stack thread only

  std::mutex reqMu;  // guards services, closures
  std::vector<std::shared_ptr<FlowState>> services;

  // Stack thread only.
  std::unordered_map<TcpState*, std::shared_ptr<TcpState>> tcpLive;
  std::unordered_map<std::string, std::shared_ptr<UdpState>> udpLive;

  // Relays, so that Close can end them.
  struct RelayRef {
    asio::strand<asio::io_context::executor_type> ex;
    std::weak_ptr<Conn> near, far;
  };
  std::mutex relayMu;  // guards relays, active
  std::condition_variable relayCv;
  std::unordered_map<uint64_t, RelayRef> relays;
  uint64_t nextRelay = 0;
  int64_t active = 0;

  void request(const std::shared_ptr<FlowState>& s) {
    if (s->queued.exchange(true)) return;
    bool was_empty;
    {
      std::lock_guard lk(reqMu);
      was_empty = services.empty();
      services.push_back(s);
    }
    if (was_empty) waker->Wake();
  }

  void stackMain(std::promise<base::Error> started);
  void onTCP(tcp_pcb* pcb);
  void onUDP(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport);
  void startFlow(std::shared_ptr<Conn> near, Meta meta);

  asio::awaitable<void> handleConn(std::shared_ptr<Conn> near, Meta meta, uint64_t id);
  asio::awaitable<void> serveDNS(std::shared_ptr<Conn> near);
  asio::awaitable<void> serveDNSOverTCP(std::shared_ptr<Conn> near);
  asio::awaitable<std::vector<uint8_t>> readInitial(Conn& near);
  asio::awaitable<void> relay(std::shared_ptr<Conn> near, std::shared_ptr<Conn> far,
                              std::vector<uint8_t> initial, uint16_t port, bool udp);
};

// ----------------------------------------------------------------------------------------
// TCP: the near side of a stream, over one stack connection.

struct TcpState : FlowState, std::enable_shared_from_this<TcpState> {
  tcp_pcb* pcb = nullptr;  // stack thread only; null once the stack let go of it
  // Guarded by mu:
  std::deque<pbuf*> rx;
  size_t rxOff = 0;
  std::vector<pbuf*> toFree;
  size_t consumed = 0;
  bool eof = false;
  bool closed = false;
  bool finRequested = false;
  base::Error err;
  Waiter rd, wr;
  std::unique_ptr<uint8_t[]> ring;
  uint64_t head = 0;   // bytes the writer put into the ring
  uint64_t acked = 0;  // bytes the host acknowledged
  // Stack thread only:
  uint64_t passed = 0;  // bytes handed to the stack
  bool finSent = false;
  bool closeDone = false;
  int lingerPolls = 0;

  void release() {
    auto keep = shared_from_this();
    if (pcb) {
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_poll(pcb, nullptr, 0);
      if (!closeDone) tcp_recv(pcb, nullptr);
    }
    pcb = nullptr;
    impl->tcpLive.erase(this);
  }

  void pushData(uint64_t h) {
    while (passed < h) {
      size_t off = passed % kSendRing;
      size_t n = std::min<uint64_t>(h - passed, kSendRing - off);
      n = std::min<size_t>({n, tcp_sndbuf(pcb), 0xffff});
      if (n == 0) break;
      u8_t flags = passed + n < h ? TCP_WRITE_FLAG_MORE : 0;
      // No copy: the ring keeps the bytes until the host acknowledges them.
      if (tcp_write(pcb, ring.get() + off, static_cast<u16_t>(n), flags) != ERR_OK) break;
      passed += n;
    }
    tcp_output(pcb);
  }

  void service() override {
    std::vector<pbuf*> frees;
    size_t rcv;
    bool wantClose, wantFin;
    uint64_t h;
    {
      std::lock_guard lk(mu);
      frees.swap(toFree);
      rcv = consumed;
      consumed = 0;
      wantClose = closed;
      wantFin = finRequested;
      h = head;
      if (wantClose) {
        for (pbuf* p : rx) frees.push_back(p);
        rx.clear();
        rxOff = 0;
      }
    }
    for (pbuf* p : frees) pbuf_free(p);
    if (!pcb || closeDone) return;
    while (rcv > 0) {
      auto c = static_cast<u16_t>(std::min<size_t>(rcv, 0xffff));
      tcp_recved(pcb, c);
      rcv -= c;
    }
    pushData(h);
    if (wantFin && !finSent && passed == h) {
      finSent = true;
      tcp_shutdown(pcb, 0, 1);
    }
    if (wantClose && passed == h) closeNow();
  }

  void closeNow() {
    tcp_recv(pcb, nullptr);                // the stack discards what still arrives
    if (tcp_close(pcb) != ERR_OK) return;  // out of memory: the poll callback tries again
    closeDone = true;
    bool allAcked;
    {
      std::lock_guard lk(mu);
      allAcked = acked == passed;
    }
    if (allAcked) release();
  }

  void abortNow() {
    tcp_pcb* p = pcb;
    release();
    tcp_abort(p);
  }

  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) {
      if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    std::lock_guard lk(s->mu);
    if (!p) {
      s->eof = true;
      s->rd.Fire({});
      return ERR_OK;
    }
    if (s->closed) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    }
    if (s->rx.size() >= kMaxRxChains) return ERR_MEM;  // the stack keeps it and offers it again
    s->rx.push_back(p);
    s->rd.Fire({});
    return ERR_OK;
  }

  static err_t onSent(void* arg, tcp_pcb*, u16_t len) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return ERR_OK;
    bool allAcked;
    uint64_t h;
    {
      std::lock_guard lk(s->mu);
      s->acked += std::min<uint64_t>(len, s->passed - s->acked);
      allAcked = s->acked == s->passed;
      h = s->head;
      s->wr.Fire({});
    }
    if (s->closeDone) {
      if (allAcked) s->release();
      return ERR_OK;
    }
    if (s->passed < h) s->pushData(h);
    return ERR_OK;
  }

  static void onErr(void* arg, err_t e) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return;
    s->pcb = nullptr;  // already freed by the stack
    std::vector<pbuf*> frees;
    {
      std::lock_guard lk(s->mu);
      if (!s->err) s->err = e == ERR_RST ? ErrReset : ErrAborted;
      frees.assign(s->rx.begin(), s->rx.end());
      s->rx.clear();
      s->rd.Fire({});
      s->wr.Fire({});
    }
    for (pbuf* p : frees) pbuf_free(p);
    s->release();
  }

  static err_t onPoll(void* arg, tcp_pcb*) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return ERR_OK;
    bool wantClose;
    {
      std::lock_guard lk(s->mu);
      wantClose = s->closed;
    }
    if (wantClose && !s->closeDone && ++s->lingerPolls > kLingerPolls) {
      s->abortNow();
      return ERR_ABRT;
    }
    s->service();
    return ERR_OK;
  }
};

class TCPNear final : public Conn {
 public:
  TCPNear(std::shared_ptr<TcpState> s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TCPNear() override { Close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    TcpState& s = *s_;
    for (;;) {
      {
        std::unique_lock lk(s.mu);
        if (!s.rx.empty() && !buf.empty()) {
          size_t done = 0;
          while (!s.rx.empty() && done < buf.size()) {
            pbuf* p = s.rx.front();
            size_t n = CopyFromChain(p, s.rxOff, buf.data() + done, buf.size() - done);
            done += n;
            s.rxOff += n;
            if (s.rxOff >= p->tot_len) {
              s.toFree.push_back(p);
              s.rx.pop_front();
              s.rxOff = 0;
            }
          }
          s.consumed += done;
          // The stack hears of the space (and frees the buffers) once a share of the window
          // is read, or all that was there: one hand-over per many reads.
          bool tell = s.rx.empty() || s.consumed >= kWindowUpdate;
          lk.unlock();
          if (tell) s.impl->request(s_);
          co_return done;
        }
        if (s.err) co_return s.err;
        if (s.eof) co_return netconn::ErrEOF;
        if (s.closed) co_return netconn::ErrClosed;
      }
      co_await WaitOn(s.mu, s.rd, [&s] { return !s.rx.empty() || s.err || s.eof || s.closed; });
      // A read that lost a race (a deadline, say) must not take bytes it cannot return.
      if (co_await Cancelled()) co_return ErrOpCanceled;
    }
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    TcpState& s = *s_;
    size_t done = 0;
    while (done < buf.size()) {
      uint64_t at;
      size_t space;
      {
        std::lock_guard lk(s.mu);
        if (s.err) co_return s.err;
        if (s.closed || s.finRequested) co_return netconn::ErrClosed;
        // Not zeroed: each byte is written before the stack reads it, and a short flow
        // touches only the pages it uses.
        if (!s.ring) s.ring = std::make_unique_for_overwrite<uint8_t[]>(kSendRing);
        space = kSendRing - (s.head - s.acked);
        at = s.head;
      }
      if (space == 0) {
        co_await WaitOn(s.mu, s.wr, [&s] { return s.head - s.acked < kSendRing || s.err || s.closed; });
        if (co_await Cancelled())
          co_return done > 0 ? base::Result<size_t>(done) : base::Result<size_t>(ErrOpCanceled);
        continue;
      }
      size_t n = std::min(space, buf.size() - done);
      // The region past head is the writer's alone until head moves.
      size_t off = at % kSendRing;
      size_t first = std::min(n, kSendRing - off);
      std::memcpy(s.ring.get() + off, buf.data() + done, first);
      if (first < n) std::memcpy(s.ring.get(), buf.data() + done + first, n - first);
      {
        std::lock_guard lk(s.mu);
        s.head += n;
      }
      s.impl->request(s_);
      done += n;
    }
    co_return done;
  }

  base::Error CloseWrite() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return netconn::ErrClosed;
      s_->finRequested = true;
    }
    s_->impl->request(s_);
    return {};
  }

  base::Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->rd.Fire({});
      s_->wr.Fire({});
    }
    s_->impl->request(s_);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<TcpState> s_;
  std::string local_, remote_;
};

// ----------------------------------------------------------------------------------------
// UDP: the near side of one flow (host address and port to destination address and port).

struct UdpState : FlowState, std::enable_shared_from_this<UdpState> {
  std::string key;
  ip_addr_t src{}, dst{};
  uint16_t sport = 0, dport = 0;
  // Guarded by mu:
  std::deque<pbuf*> rx;
  std::vector<pbuf*> toFree;
  std::deque<std::vector<uint8_t>> tx;
  std::vector<std::vector<uint8_t>> spare;
  bool closed = false;
  base::Error err;
  Waiter rd, wr;

  void service() override {
    std::vector<pbuf*> frees;
    std::deque<std::vector<uint8_t>> out;
    bool wantClose;
    {
      std::lock_guard lk(mu);
      frees.swap(toFree);
      out.swap(tx);
      wantClose = closed;
      if (wantClose) {
        for (pbuf* p : rx) frees.push_back(p);
        rx.clear();
      }
    }
    for (pbuf* p : frees) pbuf_free(p);
    if (impl->stack && !wantClose) {
      for (auto& d : out) {
        pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(d.size()), PBUF_RAM);
        if (!p) continue;  // out of memory: the datagram is lost, as on any full link
        pbuf_take(p, d.data(), static_cast<u16_t>(d.size()));
        impl->stack->SendUdp(p, &dst, dport, &src, sport);
        pbuf_free(p);
      }
    }
    {
      std::lock_guard lk(mu);
      for (auto& d : out)
        if (spare.size() < 8) spare.push_back(std::move(d));
      wr.Fire({});
    }
    if (wantClose) {
      auto it = impl->udpLive.find(key);
      if (it != impl->udpLive.end() && it->second.get() == this) impl->udpLive.erase(it);
    }
  }
};

class UDPNear final : public Conn {
 public:
  UDPNear(std::shared_ptr<UdpState> s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~UDPNear() override { Close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    UdpState& s = *s_;
    for (;;) {
      {
        std::unique_lock lk(s.mu);
        if (!s.rx.empty()) {
          pbuf* p = s.rx.front();
          s.rx.pop_front();
          size_t n = CopyFromChain(p, 0, buf.data(), std::min<size_t>(buf.size(), p->tot_len));
          s.toFree.push_back(p);
          lk.unlock();
          s.impl->request(s_);
          co_return n;
        }
        if (s.err) co_return s.err;
        if (s.closed) co_return netconn::ErrClosed;
      }
      co_await WaitOn(s.mu, s.rd, [&s] { return !s.rx.empty() || s.err || s.closed; });
      if (co_await Cancelled()) co_return ErrOpCanceled;
    }
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    UdpState& s = *s_;
    if (buf.size() > 0xffff - 8) co_return base::New("message too long");
    for (;;) {
      {
        std::lock_guard lk(s.mu);
        if (s.err) co_return s.err;
        if (s.closed) co_return netconn::ErrClosed;
        if (s.tx.size() < kUDPQueue) {
          std::vector<uint8_t> d;
          if (!s.spare.empty()) {
            d = std::move(s.spare.back());
            s.spare.pop_back();
          }
          d.assign(buf.begin(), buf.end());
          s.tx.push_back(std::move(d));
          break;
        }
      }
      co_await WaitOn(s.mu, s.wr, [&s] { return s.tx.size() < kUDPQueue || s.err || s.closed; });
      if (co_await Cancelled()) co_return ErrOpCanceled;
    }
    s.impl->request(s_);
    co_return buf.size();
  }

  base::Error CloseWrite() override { return netconn::ErrNotSupported; }

  base::Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->rd.Fire({});
      s_->wr.Fire({});
    }
    s_->impl->request(s_);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<UdpState> s_;
  std::string local_, remote_;
};

// ----------------------------------------------------------------------------------------
// The stack thread.

void Engine::Impl::stackMain(std::promise<base::Error> started) {
  userstack::Stack::Options opt;
  opt.mtu = static_cast<uint16_t>(link->MTU());
  opt.output = [this](pbuf* p) {
    link->WriteOutbound(p->tot_len, [p](uint8_t* dst) { pbuf_copy_partial(p, dst, p->tot_len, 0); });
  };
  opt.accept = [this](tcp_pcb* pcb) -> err_t {
    onTCP(pcb);
    return ERR_OK;
  };
  opt.udp = [this](pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport) {
    onUDP(p, src, sport, dst, dport);
  };
  auto s = userstack::Stack::New(std::move(opt));
  if (!s.ok()) {
    started.set_value(base::Errorf("create NIC: %v", s.error()));
    return;
  }
  stack = std::move(*s);
  started.set_value({});

  std::vector<std::shared_ptr<FlowState>> work;
  auto input = [this](std::span<const uint8_t> p) { (void)stack->Input(p); };
  while (!stopping.load()) {
    // What the stack sends while it works through this round goes to the adapter together.
    link->BeginOutboundBatch();
    size_t n = link->DrainInbound(input, 256);
    {
      std::lock_guard lk(reqMu);
      work.swap(services);
    }
    for (auto& f : work) {
      f->queued.store(false);
      f->service();
    }
    bool more = n == 256 || !work.empty();
    work.clear();
    auto next = stack->Poll();
    link->FlushOutbound();
    if (more) continue;
    // Announce the sleep, then look once more: whatever arrives after this look wakes us.
    waker->sleeping.store(true);
    bool pending;
    {
      std::lock_guard lk(reqMu);
      pending = !services.empty();
    }
    if (pending || link->InboundWaiting() || stopping.load()) {
      waker->sleeping.store(false);
      continue;
    }
    pollfd pf{waker->fd, POLLIN, 0};
    poll(&pf, 1, static_cast<int>(std::clamp<int64_t>(next.count(), 1, 250)));
    waker->sleeping.store(false);
    if (pf.revents & POLLIN) {
      uint64_t v;
      (void)!read(waker->fd, &v, sizeof v);
    }
  }

  // Stopping: the stack resets what is left, and every flow's next operation fails.
  {
    std::lock_guard lk(reqMu);
    work.swap(services);
  }
  for (auto& f : work) f->service();
  work.clear();
  stack.reset();
  for (auto& [k, u] : udpLive) {
    std::vector<pbuf*> frees;
    {
      std::lock_guard lk(u->mu);
      if (!u->err) u->err = netconn::ErrClosed;
      frees.assign(u->rx.begin(), u->rx.end());
      u->rx.clear();
      frees.insert(frees.end(), u->toFree.begin(), u->toFree.end());
      u->toFree.clear();
      u->rd.Fire({});
      u->wr.Fire({});
    }
    for (pbuf* p : frees) pbuf_free(p);
  }
  udpLive.clear();
  for (auto it = tcpLive.begin(); it != tcpLive.end();) {
    // Flows still lingering after their close hold a pcb the stack has now freed.
    auto keep = it->second;
    it = tcpLive.erase(it);
    std::vector<pbuf*> frees;
    {
      std::lock_guard lk(keep->mu);
      keep->pcb = nullptr;
      if (!keep->err) keep->err = ErrAborted;
      frees.assign(keep->rx.begin(), keep->rx.end());
      keep->rx.clear();
      frees.insert(frees.end(), keep->toFree.begin(), keep->toFree.end());
      keep->toFree.clear();
      keep->rd.Fire({});
      keep->wr.Fire({});
    }
    for (pbuf* p : frees) pbuf_free(p);
  }
}

void Engine::Impl::onTCP(tcp_pcb* pcb) {
  auto st = std::make_shared<TcpState>();
  st->impl = this;
  st->pcb = pcb;
  tcpLive.emplace(st.get(), st);
  tcp_arg(pcb, st.get());
  tcp_recv(pcb, TcpState::onRecv);
  tcp_sent(pcb, TcpState::onSent);
  tcp_err(pcb, TcpState::onErr);
  tcp_poll(pcb, TcpState::onPoll, 2);
  Meta meta;
  meta.IP = addrToNetip(&pcb->local_ip);
  meta.Port = pcb->local_port;
  meta.SrcPort = pcb->remote_port;
  meta.UDP = false;
  auto remote = addrToNetip(&pcb->remote_ip);
  auto near = std::make_shared<TCPNear>(st, base::JoinHostPort(meta.IP.String(), std::to_string(meta.Port)),
                                        base::JoinHostPort(remote.String(), std::to_string(meta.SrcPort)));
  startFlow(std::move(near), std::move(meta));
}

void Engine::Impl::onUDP(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
                         uint16_t dport) {
  auto srcIP = addrToNetip(src), dstIP = addrToNetip(dst);
  std::string key;
  key.reserve(48);
  key += static_cast<char>(IP_GET_TYPE(src));
  auto s16 = srcIP.As16(), d16 = dstIP.As16();
  key.append(reinterpret_cast<const char*>(s16.data()), 16);
  key.append(reinterpret_cast<const char*>(d16.data()), 16);
  key += static_cast<char>(sport >> 8);
  key += static_cast<char>(sport);
  key += static_cast<char>(dport >> 8);
  key += static_cast<char>(dport);
  auto it = udpLive.find(key);
  if (it != udpLive.end()) {
    UdpState& u = *it->second;
    std::lock_guard lk(u.mu);
    if (!u.closed && u.rx.size() < kUDPQueue) {
      u.rx.push_back(p);
      u.rd.Fire({});
      return;
    }
    if (!u.closed) {
      pbuf_free(p);  // the flow is behind: dropped like a full socket buffer
      return;
    }
  }
  auto st = std::make_shared<UdpState>();
  st->impl = this;
  st->key = key;
  ip_addr_copy(st->src, *src);
  ip_addr_copy(st->dst, *dst);
  st->sport = sport;
  st->dport = dport;
  st->rx.push_back(p);
  udpLive[key] = st;
  Meta meta;
  meta.IP = dstIP;
  meta.Port = dport;
  meta.SrcPort = sport;
  meta.UDP = true;
  auto near = std::make_shared<UDPNear>(st, base::JoinHostPort(dstIP.String(), std::to_string(dport)),
                                        base::JoinHostPort(srcIP.String(), std::to_string(sport)));
  startFlow(std::move(near), std::move(meta));
}

void Engine::Impl::startFlow(std::shared_ptr<Conn> near, Meta meta) {
  IOLoop& loop = *loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  auto strand = asio::make_strand(loop.io.get_executor());
  uint64_t id;
  {
    std::lock_guard lk(relayMu);
    id = ++nextRelay;
    relays.emplace(id, RelayRef{strand, near, {}});
    ++active;
  }
  asio::co_spawn(strand, handleConn(std::move(near), std::move(meta), id), asio::detached);
}

// ----------------------------------------------------------------------------------------
// Flows.

namespace {

struct relayActivity {
  std::atomic<int64_t> last{0};
  bool udp = false;
  base::Duration unrepliedIdle{0};
  std::atomic<bool> replied{false};
  std::atomic<bool> assured{false};

  void mark() { last.store(NowNanos(), std::memory_order_relaxed); }
  size_t bufferSize() const { return udp ? kUDPBufferSize : kTCPBufferSize; }
  int64_t deadline(base::Duration idle) const {
    base::Duration limit = idle;
    if (unrepliedIdle.count() > 0 && unrepliedIdle < idle && !assured.load()) limit = unrepliedIdle;
    return last.load(std::memory_order_relaxed) + limit.count();
  }
  bool expired(base::Duration idle) const { return NowNanos() >= deadline(idle); }
};

using Hook = std::function<void(int64_t)>;

asio::awaitable<base::Error> writeAll(Conn& c, std::span<const uint8_t> b, const Hook& hook) {
  size_t put = 0;
  while (put < b.size()) {
    auto r = co_await c.Write(b.subspan(put));
    if (!r.ok()) co_return r.error();
    if (*r == 0) co_return ErrShortWrite;
    put += *r;
    if (hook) hook(static_cast<int64_t>(*r));
  }
  co_return base::Error();
}

asio::awaitable<base::Error> readFull(Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r.ok()) co_return r.error();
    if (*r == 0) co_return netconn::ErrEOF;
    got += *r;
  }
  co_return base::Error();
}

asio::awaitable<void> copyOneWay(Conn& dst, Conn& src, relayActivity& act, const Hook& hook) {
  const size_t size = act.bufferSize();
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  for (;;) {
    auto r = co_await src.Read(std::span<uint8_t>(buf.get(), size));
    if (!r.ok()) break;
    if (*r == 0) {
      if (!act.udp) break;
      continue;
    }
    act.mark();
    if (co_await writeAll(dst, std::span<const uint8_t>(buf.get(), *r), hook)) break;
    act.mark();
  }
  if (!act.udp) dst.CloseWrite();  // a half-close: the other direction goes on
}

}  // namespace

asio::awaitable<std::vector<uint8_t>> Engine::Impl::readInitial(Conn& near) {
  std::vector<uint8_t> buf(kInitialReadMax);
  asio::steady_timer t(co_await asio::this_coro::executor, eng->initialWait_.load());
  auto r = co_await (near.Read(buf) || t.async_wait(tuple_awaitable));
  if (r.index() != 0 || !std::get<0>(r).ok() || *std::get<0>(r) == 0) co_return std::vector<uint8_t>{};
  buf.resize(*std::get<0>(r));
  co_return buf;
}

asio::awaitable<void> Engine::Impl::serveDNS(std::shared_ptr<Conn> near) {
  std::vector<uint8_t> buf(4096);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer t(ex, kDNSSilence);
    auto r = co_await (near->Read(buf) || t.async_wait(tuple_awaitable));
    if (r.index() != 0 || !std::get<0>(r).ok()) break;
    auto ans = co_await eng->dns_->Respond(std::span<const uint8_t>(buf.data(), *std::get<0>(r)));
    if (!ans.ok()) continue;
    auto w = co_await near->Write(*ans);
    if (!w.ok()) break;
  }
  near->Close();
}

asio::awaitable<void> Engine::Impl::serveDNSOverTCP(std::shared_ptr<Conn> near) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer t(ex, kDNSSilence);
    auto readQuery = [&near]() -> asio::awaitable<base::Result<std::vector<uint8_t>>> {
      uint8_t len[2];
      if (auto e = co_await readFull(*near, len)) co_return e;
      std::vector<uint8_t> q(static_cast<size_t>(len[0] << 8 | len[1]));
      if (auto e = co_await readFull(*near, q)) co_return e;
      co_return q;
    };
    auto r = co_await (readQuery() || t.async_wait(tuple_awaitable));
    if (r.index() != 0 || !std::get<0>(r).ok()) break;
    auto ans = co_await eng->dns_->Respond(*std::get<0>(r));
    if (!ans.ok() || ans->size() > 65535) break;
    std::vector<uint8_t> framed;
    framed.reserve(2 + ans->size());
    framed.push_back(static_cast<uint8_t>(ans->size() >> 8));
    framed.push_back(static_cast<uint8_t>(ans->size()));
    framed.insert(framed.end(), ans->begin(), ans->end());
    if (co_await writeAll(*near, framed, nullptr)) break;
  }
  near->Close();
}

asio::awaitable<void> Engine::Impl::relay(std::shared_ptr<Conn> near, std::shared_ptr<Conn> far,
                                          std::vector<uint8_t> initial, uint16_t port, bool udp) {
  auto ex = co_await asio::this_coro::executor;
  relayActivity act;
  act.mark();
  const base::Duration idle = eng->idle();
  Hook up, down;
  auto stats = eng->stats_;
  auto bytes = eng->bytes_;
  if (stats || bytes) {
    up = [stats, bytes, port, udp](int64_t n) {
      if (stats) stats->AddUp(n);
      if (bytes) bytes->AddUp(port, udp, n);
    };
    down = [stats, bytes, port, udp](int64_t n) {
      if (stats) stats->AddDown(n);
      if (bytes) bytes->AddDown(port, udp, n);
    };
  }
  if (udp) {
    act.udp = true;
    act.unrepliedIdle = eng->unrepliedIdle();
    Hook innerUp = up, innerDown = down;
    down = [&act, innerDown](int64_t n) {
      act.replied.store(true);
      if (innerDown) innerDown(n);
    };
    up = [&act, innerUp](int64_t n) {
      if (act.replied.load()) act.assured.store(true);
      if (innerUp) innerUp(n);
    };
  }

  auto upward = [&]() -> asio::awaitable<void> {
    if (!initial.empty()) {
      if (co_await writeAll(*far, initial, nullptr)) co_return;
      if (up) up(static_cast<int64_t>(initial.size()));
    }
    co_await copyOneWay(*far, *near, act, up);
  };
  auto downward = [&]() -> asio::awaitable<void> { co_await copyOneWay(*near, *far, act, down); };
  // One timer per relay stands for the read and write deadlines of both directions: it
  // ends the relay once neither direction has moved a byte for the idle limit.
  auto watchdog = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ex);
    for (;;) {
      t.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(act.deadline(idle))));
      auto [ec] = co_await t.async_wait(tuple_awaitable);
      if (ec) co_return;
      if (act.expired(idle)) {
        near->Close();
        far->Close();
        co_return;
      }
    }
  };
  co_await ((upward() && downward()) || watchdog());
  near->Close();
  far->Close();
}

asio::awaitable<void> Engine::Impl::handleConn(std::shared_ptr<Conn> near, Meta meta, uint64_t id) {
  struct done {
    Impl* impl;
    uint64_t id;
    ~done() {
      std::lock_guard lk(impl->relayMu);
      impl->relays.erase(id);
      --impl->active;
      impl->relayCv.notify_all();
    }
  } finished{this, id};

  if (meta.Port == 53 && eng->dns_) {
    if (meta.UDP)
      co_await serveDNS(near);
    else
      co_await serveDNSOverTCP(near);
    co_return;
  }
  struct slot {
    Engine* eng;
    bool held;
    ~slot() {
      if (held) eng->udpFlows_.fetch_sub(1);
    }
  } udpSlot{eng, false};
  if (meta.UDP) {
    if (!eng->acquireUDPFlow()) {
      near->Close();
      co_return;
    }
    udpSlot.held = true;
  }
  std::vector<uint8_t> initial;
  if (!meta.UDP) initial = co_await readInitial(*near);

  base::Result<netconn::ConnPtr> dialed = base::New("no dial");
  if (eng->initial_)
    dialed = co_await eng->initial_->DialWithInitial(ctx, meta, initial);
  else
    dialed = co_await eng->dialer_->Dial(ctx, meta);
  if (!dialed.ok()) {
    near->Close();
    co_return;
  }
  std::shared_ptr<Conn> far = std::move(*dialed);
  {
    std::lock_guard lk(relayMu);
    if (auto it = relays.find(id); it != relays.end()) it->second.far = far;
  }
  if (stopping.load()) {
    near->Close();
    far->Close();
    co_return;
  }
  if (eng->stats_) eng->stats_->ConnOpen();
  co_await relay(near, far, std::move(initial), meta.SrcPort, meta.UDP);
  if (eng->stats_) eng->stats_->ConnClose();
}

// ----------------------------------------------------------------------------------------
// The engine.

Option WithDNS(std::shared_ptr<DNSResponder> dns) {
  return [dns = std::move(dns)](Engine& e) { e.dns_ = dns; };
}
Option WithStats(std::shared_ptr<ConnCounter> stats) {
  return [stats = std::move(stats)](Engine& e) { e.stats_ = stats; };
}
Option WithByteAttribution(std::shared_ptr<ByteAttributor> bytes) {
  return [bytes = std::move(bytes)](Engine& e) { e.bytes_ = bytes; };
}

Engine::Engine() = default;

Engine::~Engine() {
  Close();
}

base::Result<std::unique_ptr<Engine>> Engine::New(std::shared_ptr<LinkEndpoint> link,
                                                  std::shared_ptr<Dialer> dialer,
                                                  std::vector<Option> options) {
  if (!link) return base::New("create NIC: no link endpoint");
  if (!dialer) return base::New("tun: a dialer is required");
  std::unique_ptr<Engine> e(new Engine());
  e->dialer_ = std::move(dialer);
  e->initial_ = dynamic_cast<InitialDialer*>(e->dialer_.get());
  for (auto& o : options)
    if (o) o(*e);
  e->impl_ = std::make_unique<Impl>();
  Impl& im = *e->impl_;
  im.eng = e.get();
  im.link = std::move(link);
  std::tie(im.ctx, im.cancel) = base::WithCancel(base::Context::Background());
  std::promise<base::Error> started;
  auto fut = started.get_future();
  im.stackThread = std::thread([&im, p = std::move(started)]() mutable { im.stackMain(std::move(p)); });
  if (auto err = fut.get()) {
    im.stackThread.join();
    e->impl_.reset();
    return err;
  }
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  unsigned n = std::clamp(hw / 2, 2u, 8u);
  for (unsigned i = 0; i < n; ++i) im.loops.push_back(std::make_unique<Impl::IOLoop>());
  for (auto& l : im.loops) im.ioThreads.emplace_back([l = l.get()] { l->io.run(); });
  im.link->Attach([w = im.waker] { w->Wake(); });
  return e;
}

base::Error Engine::Close() {
  if (!impl_) return {};
  Impl& im = *impl_;
  if (im.stopping.exchange(true)) return {};
  im.cancel({});
  im.waker->Wake();
  if (im.stackThread.joinable()) im.stackThread.join();
  // Every near connection has failed now; far sides that wait on a silent peer are
  // closed too, so that every relay ends.
  {
    std::lock_guard lk(im.relayMu);
    for (auto& [id, r] : im.relays) {
      asio::post(r.ex, [near = r.near, far = r.far] {
        if (auto n = near.lock()) n->Close();
        if (auto f = far.lock()) f->Close();
      });
    }
  }
  {
    std::unique_lock lk(im.relayMu);
    im.relayCv.wait_for(lk, std::chrono::seconds(5), [&] { return im.active == 0; });
  }
  for (auto& l : im.loops) {
    l->guard.reset();
    l->io.stop();
  }
  for (auto& t : im.ioThreads) t.join();
  im.ioThreads.clear();
  return {};
}

int64_t Engine::ActiveFlows() const {
  std::lock_guard lk(impl_->relayMu);
  return impl_->active;
}

void Engine::SetLimitsForTest(base::Duration idle, base::Duration unrepliedIdle, int64_t udpFlowLimit,
                              base::Duration initialWait) {
  idleTimeout_ = idle;
  udpUnrepliedIdle_ = unrepliedIdle;
  udpFlowLimit_ = udpFlowLimit;
  initialWait_ = initialWait;
}

base::Duration Engine::idle() const {
  base::Duration d = idleTimeout_.load();
  return d.count() > 0 ? d : base::Duration(kRelayIdle);
}
base::Duration Engine::unrepliedIdle() const {
  base::Duration d = udpUnrepliedIdle_.load();
  return d.count() > 0 ? d : base::Duration(kUDPUnrepliedIdle);
}

bool Engine::acquireUDPFlow() {
  int64_t limit = udpFlowLimit_.load();
  if (limit <= 0) limit = kUDPFlowLimit;
  if (udpFlows_.fetch_add(1) + 1 <= limit) return true;
  udpFlows_.fetch_sub(1);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t last = udpLimitLogged_.load();
  if (now - last >= std::chrono::nanoseconds(kCapLogInterval).count() &&
      udpLimitLogged_.compare_exchange_strong(last, now)) {
    base::Logf(
        "tun: %d UDP flows are open at once; new UDP flows are dropped until some end (this keeps the "
        "machine's own "
        "UDP ports from running out)",
        limit);
  }
  return false;
}

}  // namespace qv::tun
