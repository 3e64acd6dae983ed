#include "outbound/tun/tcp_near.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/netaddr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace qv::tun {

using netconn::Conn;

namespace {

// Bytes of one TCP flow's send ring: written by the relay, passed to the stack without a
// copy and released as the host acknowledges them. It starts small, so that a flow that
// carries little holds little, and grows by kRingGrowth each time the relay finds it full,
// up to kSendRing.
constexpr size_t kSendRing = 1024 * 1024;
constexpr size_t kFirstRing = 1024;
constexpr size_t kRingGrowth = 8;
// Received segments a TCP flow holds before the stack is asked to keep the rest.
constexpr size_t kMaxRxChains = 8192;
// Bytes a reader takes before the stack must reopen the window for them.
constexpr size_t kWindowUpdate = TCP_WND / 8;
// How long a closed TCP flow may keep unsent bytes towards a host that does not read.
constexpr int kLingerPolls = 60;  // at one poll a second

// The received chains a flow holds, oldest first. Unlike a deque it allocates nothing
// until the first chain comes, so an idle flow pays only for the slots it once needed.
class ChainQueue {
 public:
  bool empty() const { return head_ == v_.size(); }
  size_t size() const { return v_.size() - head_; }
  pbuf* front() const { return v_[head_]; }
  void pop_front() {
    if (++head_ == v_.size()) clear();
  }
  void push_back(pbuf* p) {
    // Slots already read make room before the vector grows: pushes and pops stay O(1) amortised.
    if (head_ > 0 && v_.size() == v_.capacity() && head_ * 2 >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    v_.push_back(p);
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  auto begin() const { return v_.begin() + static_cast<ptrdiff_t>(head_); }
  auto end() const { return v_.end(); }

 private:
  std::vector<pbuf*> v_;
  size_t head_ = 0;
};

struct TcpState : FlowState, std::enable_shared_from_this<TcpState> {
  tcp_pcb* pcb = nullptr;  // stack thread only; null once the stack let go of it
  // Guarded by mu:
  ChainQueue rx;
  size_t rxOff = 0;
  std::vector<pbuf*> toFree;
  size_t consumed = 0;
  bool eof = false;
  bool closed = false;
  bool finRequested = false;
  base::Error err;
  Waiter rd, wr;
  std::unique_ptr<uint8_t[]> ring;
  size_t ringSize = 0;
  // The ring was found full: the writer lets it drain (nothing of it is left with the stack
  // then) and puts a larger one in its place.
  bool growing = false;
  // The writer copies into the ring outside the mutex: the ring stays while this is set.
  bool writing = false;
  // Written to since the last poll: a ring that grew is given back only once its flow is idle.
  bool wroteRecently = false;
  uint64_t head = 0;   // bytes the writer put into the ring
  uint64_t acked = 0;  // bytes the host acknowledged
  // Stack thread only:
  uint64_t passed = 0;  // bytes handed to the stack
  bool finSent = false;
  bool closeDone = false;
  int lingerPolls = 0;
  std::function<void()> arrived;

  // Under mu: moves the ring out when the host has acknowledged all of it and no writer uses
  // it or waits to put a larger one in its place.
  void dropRingIfDone(std::unique_ptr<uint8_t[]>& out) {
    if (!ring || writing || growing || acked != head) return;
    out = std::move(ring);
    ringSize = 0;
  }

  void tellArrived() {
    if (arrived) std::exchange(arrived, nullptr)();
  }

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
    Host->ForgetTCP(this);
  }

  // ring and size as read with h under mu: the writer replaces the ring only when all of it
  // has been acknowledged, so bytes up to h are in this one.
  void pushData(uint64_t h, uint8_t* buf, size_t size) {
    while (passed < h) {
      size_t off = passed % size;
      size_t n = std::min<uint64_t>(h - passed, size - off);
      n = std::min<size_t>({n, tcp_sndbuf(pcb), 0xffff});
      if (n == 0) break;
      u8_t flags = passed + n < h ? TCP_WRITE_FLAG_MORE : 0;
      // No copy: the ring keeps the bytes until the host acknowledges them.
      if (tcp_write(pcb, buf + off, static_cast<u16_t>(n), flags) != ERR_OK) break;
      passed += n;
    }
    tcp_output(pcb);
  }

  void Service() override {
    std::vector<pbuf*> frees;
    size_t rcv;
    bool wantClose, wantFin;
    uint64_t h;
    uint8_t* buf;
    size_t size;
    {
      std::lock_guard lk(Mu);
      frees.swap(toFree);
      rcv = consumed;
      consumed = 0;
      wantClose = closed;
      wantFin = finRequested;
      h = head;
      buf = ring.get();
      size = ringSize;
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
    pushData(h, buf, size);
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
      std::lock_guard lk(Mu);
      allAcked = acked == passed;
    }
    if (allAcked) release();
  }

  void abortNow() {
    tcp_pcb* p = pcb;
    release();
    tcp_abort(p);
  }

  void ShutDown() override {
    // A flow still lingering after its close holds a pcb the stack has freed by now.
    pcb = nullptr;
    std::vector<pbuf*> frees;
    {
      std::lock_guard lk(Mu);
      if (!err) err = ErrAborted;
      frees.assign(rx.begin(), rx.end());
      rx.clear();
      frees.insert(frees.end(), toFree.begin(), toFree.end());
      toFree.clear();
      rd.Fire({});
      wr.Fire({});
    }
    for (pbuf* p : frees) pbuf_free(p);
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
    {
      std::lock_guard lk(s->Mu);
      if (!p) {
        s->eof = true;
        s->rd.Fire({});
      } else if (s->closed) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
      } else {
        if (s->rx.size() >= kMaxRxChains) return ERR_MEM;  // the stack keeps it and offers it again
        s->rx.push_back(p);
        s->rd.Fire({});
      }
    }
    s->tellArrived();
    return ERR_OK;
  }

  static err_t onSent(void* arg, tcp_pcb*, u16_t len) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return ERR_OK;
    bool allAcked;
    uint64_t h;
    uint8_t* buf;
    size_t size;
    std::unique_ptr<uint8_t[]> drained;
    {
      std::lock_guard lk(s->Mu);
      s->acked += std::min<uint64_t>(len, s->passed - s->acked);
      allAcked = s->acked == s->passed;
      // A flow that carries little (its ring never grew) holds no ring between its writes:
      // the host has every byte, so the stack refers to none of it.
      if (s->ringSize == kFirstRing) s->dropRingIfDone(drained);
      h = s->head;
      buf = s->ring.get();
      size = s->ringSize;
      s->wr.Fire({});
    }
    if (s->closeDone) {
      if (allAcked) s->release();
      return ERR_OK;
    }
    if (s->passed < h) s->pushData(h, buf, size);
    return ERR_OK;
  }

  static void onErr(void* arg, err_t e) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return;
    s->pcb = nullptr;  // already freed by the stack
    std::vector<pbuf*> frees;
    {
      std::lock_guard lk(s->Mu);
      if (!s->err) s->err = e == ERR_RST ? ErrReset : ErrAborted;
      frees.assign(s->rx.begin(), s->rx.end());
      s->rx.clear();
      s->rd.Fire({});
      s->wr.Fire({});
    }
    for (pbuf* p : frees) pbuf_free(p);
    s->tellArrived();
    s->release();
  }

  static err_t onPoll(void* arg, tcp_pcb*) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return ERR_OK;
    bool wantClose;
    std::unique_ptr<uint8_t[]> drained;
    {
      std::lock_guard lk(s->Mu);
      wantClose = s->closed;
      if (!s->wroteRecently) s->dropRingIfDone(drained);
      s->wroteRecently = false;
    }
    if (wantClose && !s->closeDone && ++s->lingerPolls > kLingerPolls) {
      s->abortNow();
      return ERR_ABRT;
    }
    s->Service();
    return ERR_OK;
  }
};

class TCPNear final : public Conn {
 public:
  TCPNear(std::shared_ptr<TcpState> s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TCPNear() override { (void)Close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    TcpState& s = *s_;
    for (;;) {
      {
        std::unique_lock lk(s.Mu);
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
          // is read, or all that was there: one hand-over per many reads. Only the share of
          // the window is worth waking it for: while most of the window is open the host is
          // not held back, and the rest rides on the stack thread's next round.
          bool full = s.consumed >= kWindowUpdate, tell = full || s.rx.empty();
          lk.unlock();
          if (full)
            s.Host->Push(s_);
          else if (tell)
            s.Host->RequestLater(s_);
          co_return done;
        }
        if (s.err) co_return s.err;
        if (s.eof) co_return netconn::ErrEOF;
        if (s.closed) co_return netconn::ErrClosed;
      }
      co_await WaitOn(s.Mu, s.rd, [&s] { return !s.rx.empty() || s.err || s.eof || s.closed; });
      // A read that lost a race (a deadline, say) must not take bytes it cannot return.
      if (co_await Cancelled()) co_return ErrOpCanceled;
    }
  }

  asio::awaitable<base::Error> WaitReadable() override {
    TcpState& s = *s_;
    auto ready = [&s] { return !s.rx.empty() || s.err || s.eof || s.closed; };
    {
      std::lock_guard lk(s.Mu);
      if (ready()) co_return base::Error();
    }
    co_await WaitOn(s.Mu, s.rd, ready);
    if (co_await Cancelled()) co_return ErrOpCanceled;
    co_return base::Error();
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    TcpState& s = *s_;
    size_t done = 0;
    while (done < buf.size()) {
      uint64_t at;
      size_t space, size;
      uint8_t* ring;
      {
        std::lock_guard lk(s.Mu);
        if (s.err) co_return s.err;
        if (s.closed || s.finRequested) co_return netconn::ErrClosed;
        // Not zeroed: each byte is written before the stack reads it.
        if (!s.ring) {
          s.ringSize = kFirstRing;
          s.ring = std::make_unique_for_overwrite<uint8_t[]>(s.ringSize);
        }
        if (s.head - s.acked == s.ringSize && s.ringSize < kSendRing) s.growing = true;
        if (s.growing && s.head == s.acked) {
          // Nothing of the old ring is with the stack any more.
          s.ringSize = std::min(s.ringSize * kRingGrowth, kSendRing);
          s.ring = std::make_unique_for_overwrite<uint8_t[]>(s.ringSize);
          s.growing = false;
        }
        space = s.growing ? 0 : s.ringSize - (s.head - s.acked);
        s.writing = space > 0;
        s.wroteRecently = true;
        at = s.head;
        ring = s.ring.get();
        size = s.ringSize;
      }
      if (space == 0) {
        co_await WaitOn(s.Mu, s.wr, [&s] {
          return (s.growing ? s.head == s.acked : s.head - s.acked < s.ringSize) || s.err || s.closed;
        });
        if (co_await Cancelled())
          co_return done > 0 ? base::Result<size_t>(done) : base::Result<size_t>(ErrOpCanceled);
        continue;
      }
      size_t n = std::min(space, buf.size() - done);
      // The region past head is the writer's alone until head moves.
      size_t off = at % size;
      size_t first = std::min(n, size - off);
      std::memcpy(ring + off, buf.data() + done, first);
      if (first < n) std::memcpy(ring, buf.data() + done + first, n - first);
      {
        std::lock_guard lk(s.Mu);
        s.head += n;
        s.writing = false;
      }
      s.Host->Push(s_);
      done += n;
    }
    co_return done;
  }

  base::Error CloseWrite() override {
    {
      std::lock_guard lk(s_->Mu);
      if (s_->closed) return netconn::ErrClosed;
      s_->finRequested = true;
    }
    s_->Host->Push(s_);
    return {};
  }

  base::Error Close() override {
    bool gone;
    {
      std::lock_guard lk(s_->Mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->rd.Fire({});
      s_->wr.Fire({});
      gone = static_cast<bool>(s_->err);
    }
    // Once the connection has failed (a reset, say) the stack has let go of it: only its
    // buffers are left to free, which can wait for the stack thread's next round.
    if (gone)
      s_->Host->RequestLater(s_);
    else
      s_->Host->Push(s_);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<TcpState> s_;
  std::string local_, remote_;
};

}  // namespace

std::pair<std::shared_ptr<FlowState>, std::shared_ptr<netconn::Conn>> AdoptTCP(
    FlowHost* host, tcp_pcb* pcb, std::function<void()> arrived) {
  auto st = std::make_shared<TcpState>();
  st->Host = host;
  st->arrived = std::move(arrived);
  st->pcb = pcb;
  tcp_arg(pcb, st.get());
  tcp_recv(pcb, TcpState::onRecv);
  tcp_sent(pcb, TcpState::onSent);
  tcp_err(pcb, TcpState::onErr);
  tcp_poll(pcb, TcpState::onPoll, 2);
  auto local = base::JoinHostPort(ToIPAddr(&pcb->local_ip).String(), std::to_string(pcb->local_port));
  auto remote = base::JoinHostPort(ToIPAddr(&pcb->remote_ip).String(), std::to_string(pcb->remote_port));
  auto near = std::make_shared<TCPNear>(st, std::move(local), std::move(remote));
  return {std::move(st), std::move(near)};
}

}  // namespace qv::tun
