#include "outbound/tun/relay.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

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

// What one relay's two directions and its idle timer share; it lives while either
// direction runs.
struct RelayState {
  RelayState(const asio::any_io_executor& ex, std::shared_ptr<Conn> n, std::shared_ptr<Conn> f, const Meter& m,
             base::Duration i)
      : near(std::move(n)), far(std::move(f)), meter(m), idle(i), watchdog(ex), downEnded(ex, asio::steady_timer::time_point::max()) {}
  std::shared_ptr<Conn> near, far;
  Meter meter;
  relayActivity act;
  base::Duration idle;
  asio::steady_timer watchdog;
  // Never expires: the downward copy cancels it as it ends, for the relay that waits on it.
  asio::steady_timer downEnded;
  bool downDone = false;

  // A UDP flow is assured once the far side has answered and the host has spoken again.
  void count(bool upward, int64_t n) {
    if (upward) {
      if (act.udp && act.replied.load()) act.assured.store(true);
      meter.Conns.AddUp(n);
      meter.Bytes.AddUp(meter.Port, meter.UDP, n);
    } else {
      if (act.udp) act.replied.store(true);
      meter.Conns.AddDown(n);
      meter.Bytes.AddDown(meter.Port, meter.UDP, n);
    }
  }
};

asio::awaitable<base::Error> writeAll(Conn& c, std::span<const uint8_t> b, RelayState* st, bool upward) {
  size_t put = 0;
  while (put < b.size()) {
    auto r = co_await c.Write(b.subspan(put));
    if (!r.ok()) co_return r.error();
    if (*r == 0) co_return ErrShortWrite;
    put += *r;
    if (st) st->count(upward, static_cast<int64_t>(*r));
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

// A stream whose source can say when bytes are there borrows a buffer from its loop's
// cache only while they move, so an idle flow holds none. The cache keeps a few for the
// loop's next reads and frees the rest.
constexpr size_t kCachedBuffers = 2;

class BufferCache {
 public:
  std::unique_ptr<uint8_t[]> Take() {
    if (free_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kTCPBufferSize);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<uint8_t[]> b) {
    if (free_.size() < kCachedBuffers) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

BufferCache& LoopBuffers() {
  thread_local BufferCache cache;
  return cache;
}

// A source that cannot say when bytes are there reads into a buffer of its own: an idle
// TCP flow's starts small and takes its full size once a read fills it. (A datagram must
// fit whole: UDP starts at full size.)
constexpr size_t kFirstBuffer = 512;

// Copies one direction until it ends; the downward one then tells the relay.
asio::awaitable<void> copyOneWay(std::shared_ptr<RelayState> st, bool upward) {
  Conn& src = upward ? *st->near : *st->far;
  Conn& dst = upward ? *st->far : *st->near;
  relayActivity& act = st->act;
  const size_t full = act.bufferSize();
  bool borrow = !act.udp;
  size_t size = full;
  std::unique_ptr<uint8_t[]> buf;
  // A TCP side that failed (a reset, not an end of stream) takes nothing more in either
  // direction: the relay closes both at once instead of half-closing the other side and
  // waiting for it to finish.
  bool failed = false;
  for (;;) {
    if (!buf) {
      if (borrow) {
        auto e = co_await src.WaitReadable();
        if (base::Is(e, netconn::ErrNotSupported)) {
          borrow = false;
          size = act.udp ? full : std::min(kFirstBuffer, full);
        } else if (e) {
          failed = !base::Is(e, netconn::ErrEOF);
          break;
        }
      }
      buf = borrow ? LoopBuffers().Take() : std::make_unique_for_overwrite<uint8_t[]>(size);
    }
    auto r = co_await src.Read(std::span<uint8_t>(buf.get(), size));
    if (!r.ok()) {
      failed = !base::Is(r.error(), netconn::ErrEOF);
      break;
    }
    if (*r == 0) {
      if (!act.udp) break;
      continue;
    }
    act.mark();
    if (co_await writeAll(dst, std::span<const uint8_t>(buf.get(), *r), st.get(), upward)) {
      failed = true;
      break;
    }
    act.mark();
    if (borrow) {
      // A read that did not fill the buffer drained the source: give it back until more comes.
      if (*r < size) LoopBuffers().Give(std::move(buf));
    } else if (*r == size && size < full) {
      size = full;
      buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    }
  }
  if (buf && borrow) LoopBuffers().Give(std::move(buf));
  if (!act.udp && failed) {
    (void)src.Close();
    (void)dst.Close();
  } else if (!act.udp) {
    (void)dst.CloseWrite();  // a half-close: the other direction goes on
  }
  if (!upward) {
    st->downDone = true;
    st->downEnded.cancel();
  }
}

// One timer per relay stands for the read and write deadlines of both directions: it
// ends the relay once neither direction has moved a byte for the idle limit. A plain
// handler, not a coroutine: an idle flow keeps only the timer's wait.
void armWatchdog(const std::shared_ptr<RelayState>& st) {
  st->watchdog.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(st->act.deadline(st->idle))));
  st->watchdog.async_wait([w = std::weak_ptr<RelayState>(st)](const boost::system::error_code& ec) {
    auto s = w.lock();
    if (ec || !s) return;
    if (s->act.expired(s->idle)) {
      (void)s->near->Close();
      (void)s->far->Close();
      return;
    }
    armWatchdog(s);
  });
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
    if (co_await writeAll(*near, framed, nullptr, false)) break;
  }
  (void)near->Close();
}

asio::awaitable<void> Relay(std::shared_ptr<Conn> near, std::shared_ptr<Conn> far,
                            std::vector<uint8_t> initial, const Meter& meter, base::Duration idle,
                            base::Duration unrepliedIdle) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(ex, std::move(near), std::move(far), meter, idle);
  st->act.mark();
  st->act.udp = meter.UDP;
  if (meter.UDP) st->act.unrepliedIdle = unrepliedIdle;
  armWatchdog(st);
  // Downward on a coroutine of its own, upward on this one: the relay ends when both have,
  // or when the watchdog closed both sides under them.
  asio::co_spawn(ex, copyOneWay(st, false), asio::detached);
  bool sent = true;
  if (!initial.empty()) {
    sent = !co_await writeAll(*st->far, initial, nullptr, true);
    if (sent) st->count(true, static_cast<int64_t>(initial.size()));
    std::vector<uint8_t>().swap(initial);  // sent: a long-lived flow need not hold it
  }
  if (sent) co_await copyOneWay(st, true);
  if (!st->downDone) co_await st->downEnded.async_wait(tuple_awaitable);
  st->watchdog.cancel();
  (void)st->near->Close();
  (void)st->far->Close();
}

}  // namespace qv::tun
