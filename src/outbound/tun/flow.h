#pragma once
// What the near sides of flows share with the engine (internal to the package): the
// hand-over of work to the stack thread, the one registry of live flows, and the waiters
// that suspend a relay until the stack has news for it.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/netaddr.h"
#include "lwip/err.h"
#include "lwip/ip_addr.h"

struct pbuf;

namespace qv::tun {

namespace asio = boost::asio;
using boost::system::error_code;

inline const base::Error ErrReset = base::New("connection reset by peer");
inline const base::Error ErrAborted = base::New("connection aborted");
inline const base::Error ErrOpCanceled = base::New("operation canceled");

// The longest the stack thread sleeps: the bound of every wait on it.
inline constexpr std::chrono::milliseconds kMaxSleep{250};

// The addresses and ports of one UDP flow, host side first.
struct UdpKey {
  std::array<uint8_t, 16> Src{}, Dst{};
  uint16_t SrcPort = 0, DstPort = 0;
  uint8_t Type = 0;
  bool operator==(const UdpKey&) const = default;
};
struct UdpKeyHash {
  size_t operator()(const UdpKey& k) const noexcept {
    uint64_t a, b, c, d;
    std::memcpy(&a, k.Src.data(), 8);
    std::memcpy(&b, k.Src.data() + 8, 8);
    std::memcpy(&c, k.Dst.data(), 8);
    std::memcpy(&d, k.Dst.data() + 8, 8);
    uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ b;
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL ^ c;
    h = (h ^ (h >> 32)) * 0x94d049bb133111ebULL ^ d;
    h ^= (uint64_t{k.SrcPort} << 24) | (uint64_t{k.DstPort} << 8) | k.Type;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

struct FlowState;

// What a flow needs of the engine. Request, RequestLater and Push may be called from any
// thread; the rest only from the stack thread, inside a Service() or a stack callback (a
// Service() that Push runs counts as the stack thread's).
class FlowHost {
 public:
  virtual ~FlowHost() = default;
  // Asks for s->Service() on the stack thread soon; several requests before it runs fold
  // into one.
  virtual void Request(const std::shared_ptr<FlowState>& s) = 0;
  // The same for news that can wait for the stack thread's next round (a window update while
  // most of the window is still open): a sleeping stack thread is not woken for it, and takes
  // it with the next packet, the next request or its next timer, within kMaxSleep at most.
  virtual void RequestLater(const std::shared_ptr<FlowState>& s) = 0;
  // The same for news the host is waiting for (bytes, the end of the stream): when the stack
  // thread is idle the caller runs s->Service() itself, at once, instead of waking it.
  virtual void Push(const std::shared_ptr<FlowState>& s) = 0;
  // The flow leaves the registry; its state lives on while its near side holds it.
  virtual void ForgetTCP(FlowState* s) = 0;
  virtual void ForgetUDP(const UdpKey& key, const FlowState* s) = 0;
  // Sends one datagram towards the host (see userstack::Stack::SendUdp); false while the
  // stack is gone.
  virtual bool SendUdp(pbuf* datagram, const ip_addr_t* from, uint16_t fromPort, const ip_addr_t* to,
                       uint16_t toPort) = 0;
};

struct FlowState {
  virtual ~FlowState() = default;
  // On the stack thread: hands what the relay left for the stack to it.
  virtual void Service() = 0;
  // On the stack thread, as the stack goes away: every operation of the near side fails
  // from now on, and every buffer of the stack's is given back.
  virtual void ShutDown() = 0;
  std::mutex Mu;
  std::atomic<bool> Queued{false};
  FlowHost* Host = nullptr;
};

// One suspended reader or writer of a near connection. Guarded by its flow's mutex;
// fired from the stack thread or by a cancellation, completed on the waiter's executor.
struct Waiter {
  std::function<void(error_code)> Handler;
  asio::any_io_executor Ex;  // where the waiter resumes: never inline, the mutex is held here
  asio::cancellation_slot Slot;

  void Fire(error_code ec);
};

// Suspends until ready() holds (checked under mu) or the waiter fires.
template <class Ready>
asio::awaitable<error_code> WaitOn(std::mutex& mu, Waiter& w, Ready ready) {
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(tupled), void(error_code)>(
      [&mu, &w, ready](auto handler) {
        std::unique_lock lk(mu);
        auto slot = asio::get_associated_cancellation_slot(handler);
        w.Ex = asio::get_associated_executor(handler);
        auto hp = std::make_shared<decltype(handler)>(std::move(handler));
        w.Handler = [hp](error_code ec) { std::move (*hp)(ec); };
        if (ready()) {
          w.Fire({});
          return;
        }
        if (slot.is_connected()) {
          w.Slot = slot;
          slot.assign([&mu, &w](asio::cancellation_type) {
            std::lock_guard lk2(mu);
            w.Fire(asio::error::operation_aborted);
          });
        }
      },
      tupled);
  co_return ec;
}

// Whether the running coroutine has been cancelled.
asio::awaitable<bool> Cancelled();

// The host's own form of a stack address (an IPv4-mapped destination stays IPv6).
base::IPAddr ToIPAddr(const ip_addr_t* a);

// Walks a chain of received buffers, copying out of it without touching the stack.
size_t CopyFromChain(const pbuf* p, size_t off, uint8_t* dst, size_t max);

}  // namespace qv::tun
