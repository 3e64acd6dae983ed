#include "outbound/tun/relay.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

namespace qv::tun {

using netconn::Conn;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

const base::Error ErrShortWrite = base::New("short write");

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// An idle TCP flow holds little: its buffer starts small and takes its full size once a read
// fills it. (A datagram must fit whole: UDP starts at full size.)
constexpr size_t kFirstBuffer = 512;

asio::awaitable<void> copyOneWay(Conn& dst, Conn& src, relayActivity& act, const Hook& hook) {
  const size_t full = act.bufferSize();
  size_t size = act.udp ? full : std::min(kFirstBuffer, full);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  for (;;) {
    auto r = co_await src.Read(std::span<uint8_t>(buf.get(), size));
    if (!r.ok()) break;
    if (*r == size && size < full) {
      act.mark();
      if (co_await writeAll(dst, std::span<const uint8_t>(buf.get(), *r), hook)) break;
      act.mark();
      size = full;
      buf = std::make_unique_for_overwrite<uint8_t[]>(size);
      continue;
    }
    if (*r == 0) {
      if (!act.udp) break;
      continue;
    }
    act.mark();
    if (co_await writeAll(dst, std::span<const uint8_t>(buf.get(), *r), hook)) break;
    act.mark();
  }
  if (!act.udp) (void)dst.CloseWrite();  // a half-close: the other direction goes on
}

}  // namespace

asio::awaitable<std::vector<uint8_t>> ReadInitial(Conn& near, base::Duration wait) {
  std::vector<uint8_t> buf(kInitialReadMax);
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  auto r = co_await (near.Read(buf) || t.async_wait(tuple_awaitable));
  if (r.index() != 0 || !std::get<0>(r).ok() || *std::get<0>(r) == 0) co_return std::vector<uint8_t>{};
  // Only what arrived is kept (the flow holds it through its dial), not the whole buffer.
  co_return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*std::get<0>(r)));
}

asio::awaitable<std::vector<uint8_t>> ReadArrived(Conn& near) {
  std::vector<uint8_t> buf(kInitialReadMax);
  auto r = co_await near.Read(buf);
  if (!r.ok() || *r == 0) co_return std::vector<uint8_t>{};
  co_return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
}

asio::awaitable<void> ServeDNS(std::shared_ptr<Conn> near, DNSResponder& dns) {
  std::vector<uint8_t> buf(4096);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer t(ex, kDNSSilence);
    auto r = co_await (near->Read(buf) || t.async_wait(tuple_awaitable));
    if (r.index() != 0 || !std::get<0>(r).ok()) break;
    auto ans = co_await dns.Respond(std::span<const uint8_t>(buf.data(), *std::get<0>(r)));
    if (!ans.ok()) continue;
    auto w = co_await near->Write(*ans);
    if (!w.ok()) break;
  }
  (void)near->Close();
}

asio::awaitable<void> ServeDNSOverTCP(std::shared_ptr<Conn> near, DNSResponder& dns) {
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
    auto ans = co_await dns.Respond(*std::get<0>(r));
    if (!ans.ok() || ans->size() > 65535) break;
    std::vector<uint8_t> framed;
    framed.reserve(2 + ans->size());
    framed.push_back(static_cast<uint8_t>(ans->size() >> 8));
    framed.push_back(static_cast<uint8_t>(ans->size()));
    framed.insert(framed.end(), ans->begin(), ans->end());
    if (co_await writeAll(*near, framed, nullptr)) break;
  }
  (void)near->Close();
}

asio::awaitable<void> Relay(std::shared_ptr<Conn> near, std::shared_ptr<Conn> far,
                            std::vector<uint8_t> initial, const Meter& meter, base::Duration idle,
                            base::Duration unrepliedIdle) {
  auto ex = co_await asio::this_coro::executor;
  relayActivity act;
  act.mark();
  act.udp = meter.UDP;
  if (meter.UDP) act.unrepliedIdle = unrepliedIdle;
  // A UDP flow is assured once the far side has answered and the host has spoken again.
  Hook up = [&meter, &act](int64_t n) {
    if (act.udp && act.replied.load()) act.assured.store(true);
    meter.Conns.AddUp(n);
    meter.Bytes.AddUp(meter.Port, meter.UDP, n);
  };
  Hook down = [&meter, &act](int64_t n) {
    if (act.udp) act.replied.store(true);
    meter.Conns.AddDown(n);
    meter.Bytes.AddDown(meter.Port, meter.UDP, n);
  };

  auto upward = [&]() -> asio::awaitable<void> {
    if (!initial.empty()) {
      if (co_await writeAll(*far, initial, nullptr)) co_return;
      up(static_cast<int64_t>(initial.size()));
      std::vector<uint8_t>().swap(initial);  // sent: a long-lived flow need not hold it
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
        (void)near->Close();
        (void)far->Close();
        co_return;
      }
    }
  };
  co_await ((upward() && downward()) || watchdog());
  (void)near->Close();
  (void)far->Close();
}

}  // namespace qv::tun
