#include "outbound/tun/flow.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "outbound/userstack/stack.h"

#include "lwip/pbuf.h"

namespace qv::tun {

void Waiter::Fire(error_code ec) {
  if (!Handler) return;
  auto f = std::move(Handler);
  Handler = nullptr;
  auto s = Slot;
  Slot = {};
  asio::post(Ex, [f = std::move(f), s, ec]() mutable {
    if (s.is_connected()) s.clear();
    f(ec);
  });
}

asio::awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

base::IPAddr ToIPAddr(const ip_addr_t* a) {
  return userstack::Stack::AddressOf(a);
}

size_t CopyFromChain(const pbuf* p, size_t off, uint8_t* dst, size_t max) {
  size_t done = 0;
  for (const pbuf* q = p; q && done < max; q = q->next) {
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

}  // namespace qv::tun
