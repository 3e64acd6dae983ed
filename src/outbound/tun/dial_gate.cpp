#include "outbound/tun/dial_gate.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::tun {

namespace asio = boost::asio;

struct DialGate::Waiter {
  Waiter(DialGate& g, const asio::any_io_executor& ex, std::chrono::milliseconds wait)
      : gate(g), timer(ex, wait) {}
  // A waiter whose frame goes away unresumed (its loop shut down) leaves no pointer behind.
  ~Waiter() {
    if (!done) gate.forget(this);
  }
  DialGate& gate;
  asio::steady_timer timer;
  bool admitted = false;
  bool done = false;  // out of the queue
};

bool DialGate::TryEnter() {
  if (open_) return true;
  if (inFlight_ >= limit_ || !waiting_.empty()) return false;
  ++inFlight_;
  return true;
}

asio::awaitable<bool> DialGate::Wait() {
  if (open_) co_return false;
  Waiter w(*this, co_await asio::this_coro::executor, wait_);
  waiting_.push_back(&w);
  (void)co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (w.admitted) co_return true;
  if (open_) co_return false;
  // Waited long enough: the dials ahead are slow, and this one goes beside them.
  w.done = true;
  forget(&w);
  ++inFlight_;
  co_return true;
}

void DialGate::Leave() {
  if (!waiting_.empty()) {
    // The place passes on: the count stays.
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    w->admitted = true;
    w->done = true;
    w->timer.cancel();
    return;
  }
  if (inFlight_ > 0) --inFlight_;
}

void DialGate::Open() {
  open_ = true;
  auto all = std::move(waiting_);
  waiting_.clear();
  for (Waiter* w : all) {
    w->done = true;
    w->timer.cancel();
  }
}

void DialGate::forget(Waiter* w) {
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), w), waiting_.end());
}

}  // namespace qv::tun
