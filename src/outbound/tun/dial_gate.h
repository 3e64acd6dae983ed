#pragma once
// How many of one loop's flows dial at once (internal to the package).
//
// A dial's coroutines and buffers (the transport's, a SOCKS5 handshake's) live only while it
// runs, some kilobytes each. When thousands of flows start together (a burst of connections
// held open before their first byte, which all become due at once) and the far side is slow to
// answer, every one of them dials at the same moment: the loop's heap grows by all of that at
// once and keeps the pages after the dials have ended, beside the flows that stay. Past the
// bound a flow waits its turn, in order of arrival; an ordinary rate of new connections never
// reaches it. The wait is short and bounded: dials that hang (destinations that never answer)
// hold their places, and flows behind them must not wait for their timeouts.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>

namespace qv::tun {

// Dials in flight on one loop at most, and the longest a flow waits for a place: past it, the
// dials ahead count as slow and it goes beside them.
constexpr size_t kDialsPerLoop = 64;
constexpr auto kDialWait = std::chrono::milliseconds(250);

// One loop's gate. Use it on that loop's thread only.
class DialGate {
 public:
  explicit DialGate(size_t limit = kDialsPerLoop, std::chrono::milliseconds wait = kDialWait)
      : limit_(limit), wait_(wait) {}
  DialGate(const DialGate&) = delete;
  DialGate& operator=(const DialGate&) = delete;

  // Whether the caller may dial now; if so it calls Leave once its dial has ended.
  bool TryEnter();
  // Suspends until a dial that ends hands its place to the caller or the wait is over (true:
  // it calls Leave in turn), or the gate opens (false).
  boost::asio::awaitable<bool> Wait();
  // A dial has ended: its place goes to the first waiter, if any.
  void Leave();
  // From now on no one waits: waiters resume with false, every later caller enters at once.
  void Open();

  size_t InFlight() const { return inFlight_; }
  size_t Waiting() const { return waiting_.size(); }

 private:
  struct Waiter;
  void forget(Waiter* w);

  std::deque<Waiter*> waiting_;
  size_t inFlight_ = 0;
  size_t limit_;
  std::chrono::milliseconds wait_;
  bool open_ = false;
};

}  // namespace qv::tun
