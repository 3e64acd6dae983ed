#include "outbound/tun/udp_near.h"

#include <deque>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "lwip/pbuf.h"

namespace qv::tun {

using netconn::Conn;

namespace {

// Datagrams a UDP flow holds in each direction; more received ones are dropped, like a
// full socket buffer, and a writer waits.
constexpr size_t kUDPQueue = 128;
// Datagrams the relay has read and not yet handed back for freeing: the stack thread frees
// them as the next datagram arrives or a reply goes out, so that a read costs no wake-up of
// its own; only this many make it ask for one.
constexpr size_t kFreeBatch = 32;

struct UdpState : UdpFlow, std::enable_shared_from_this<UdpState> {
  UdpKey key;
  ip_addr_t src{}, dst{};
  uint16_t sport = 0, dport = 0;
  // The stack thread's own, kept between rounds so that a round allocates nothing.
  std::vector<pbuf*> freeing;
  std::deque<std::vector<uint8_t>> out;
  // Guarded by mu:
  std::deque<pbuf*> rx;
  std::vector<pbuf*> toFree;
  std::deque<std::vector<uint8_t>> tx;
  std::vector<std::vector<uint8_t>> spare;
  bool closed = false;
  base::Error err;
  Waiter rd, wr;

  void Service() override {
    bool wantClose;
    {
      std::lock_guard lk(Mu);
      freeing.swap(toFree);
      out.swap(tx);
      wantClose = closed;
      if (wantClose) {
        for (pbuf* p : rx) freeing.push_back(p);
        rx.clear();
      }
    }
    for (pbuf* p : freeing) pbuf_free(p);
    freeing.clear();
    if (!wantClose) {
      for (auto& d : out) {
        pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(d.size()), PBUF_RAM);
        if (!p) continue;  // out of memory: the datagram is lost, as on any full link
        pbuf_take(p, d.data(), static_cast<u16_t>(d.size()));
        Host->SendUdp(p, &dst, dport, &src, sport);
        pbuf_free(p);
      }
    }
    {
      std::lock_guard lk(Mu);
      for (auto& d : out)
        if (spare.size() < 8) spare.push_back(std::move(d));
      wr.Fire({});
    }
    out.clear();
    if (wantClose) Host->ForgetUDP(key, this);
  }

  bool Deliver(pbuf* p) override {
    {
      std::lock_guard lk(Mu);
      if (closed) return false;
      freeing.swap(toFree);
      if (rx.size() < kUDPQueue) {
        rx.push_back(p);
        rd.Fire({});
        p = nullptr;
      }
    }
    if (p) pbuf_free(p);  // the flow is behind: dropped like a full socket buffer
    for (pbuf* q : freeing) pbuf_free(q);
    freeing.clear();
    return true;
  }

  void ShutDown() override {
    std::vector<pbuf*> frees;
    {
      std::lock_guard lk(Mu);
      if (!err) err = netconn::ErrClosed;
      frees.assign(rx.begin(), rx.end());
      rx.clear();
      frees.insert(frees.end(), toFree.begin(), toFree.end());
      toFree.clear();
      rd.Fire({});
      wr.Fire({});
    }
    for (pbuf* p : frees) pbuf_free(p);
  }
};

class UDPNear final : public Conn {
 public:
  UDPNear(std::shared_ptr<UdpState> s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~UDPNear() override { (void)Close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    UdpState& s = *s_;
    for (;;) {
      {
        std::unique_lock lk(s.Mu);
        if (!s.rx.empty()) {
          pbuf* p = s.rx.front();
          s.rx.pop_front();
          size_t n = CopyFromChain(p, 0, buf.data(), std::min<size_t>(buf.size(), p->tot_len));
          s.toFree.push_back(p);
          bool ask = s.toFree.size() >= kFreeBatch;
          lk.unlock();
          if (ask) s.Host->Request(s_);
          co_return n;
        }
        if (s.err) co_return s.err;
        if (s.closed) co_return netconn::ErrClosed;
      }
      co_await WaitOn(s.Mu, s.rd, [&s] { return !s.rx.empty() || s.err || s.closed; });
      if (co_await Cancelled()) co_return ErrOpCanceled;
    }
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    UdpState& s = *s_;
    if (buf.size() > 0xffff - 8) co_return base::New("message too long");
    for (;;) {
      {
        std::lock_guard lk(s.Mu);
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
      co_await WaitOn(s.Mu, s.wr, [&s] { return s.tx.size() < kUDPQueue || s.err || s.closed; });
      if (co_await Cancelled()) co_return ErrOpCanceled;
    }
    // The host waits for this reply: an idle stack thread is not woken to send it.
    s.Host->Push(s_);
    co_return buf.size();
  }

  base::Error CloseWrite() override { return netconn::ErrNotSupported; }

  base::Error Close() override {
    {
      std::lock_guard lk(s_->Mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->rd.Fire({});
      s_->wr.Fire({});
    }
    s_->Host->Request(s_);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<UdpState> s_;
  std::string local_, remote_;
};

}  // namespace

std::pair<std::shared_ptr<UdpFlow>, std::shared_ptr<netconn::Conn>> NewUDPFlow(
    FlowHost* host, const UdpKey& key, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
    uint16_t dport, pbuf* first) {
  auto st = std::make_shared<UdpState>();
  st->Host = host;
  st->key = key;
  ip_addr_copy(st->src, *src);
  ip_addr_copy(st->dst, *dst);
  st->sport = sport;
  st->dport = dport;
  st->rx.push_back(first);
  auto local = base::JoinHostPort(ToIPAddr(dst).String(), std::to_string(dport));
  auto remote = base::JoinHostPort(ToIPAddr(src).String(), std::to_string(sport));
  auto near = std::make_shared<UDPNear>(st, std::move(local), std::move(remote));
  return {std::move(st), std::move(near)};
}

}  // namespace qv::tun
