#pragma once
// Conns over real sockets, the plain network dialer, and the bridge from a Context to
// asio cancellation. Heavier than conn.h: include it only where sockets are made.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <variant>

#include "base/duration.h"
#include "outbound/netconn/conn.h"
#include "outbound/netconn/neterr.h"

namespace qv::netconn {

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An asio error code as an Error (system errors keep their number).
base::Error FromErrorCode(const boost::system::error_code& ec);

// "host:port" of an endpoint, IPv6 hosts in brackets.
std::string EndpointText(const asio::ip::address& addr, uint16_t port);
template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return EndpointText(ep.address(), ep.port());
}

// Runs op, ending it early when ctx ends (cancellation or deadline); then the answer is
// ctx's error. op is cancelled through asio's per-operation cancellation.
template <class T>
asio::awaitable<base::Result<T>> WithContext(base::Context ctx, asio::awaitable<base::Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto e = ctx.Err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  if (auto dl = ctx.Deadline()) timer->expires_at(*dl);
  uint64_t id = ctx.OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto r = co_await (std::move(op) || timer->async_wait(use_tuple));
  ctx.RemoveOnDone(id);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (auto e = ctx.Err()) co_return e;
  co_return base::ErrDeadlineExceeded;  // the timer saw the deadline a moment before the context did
}

class TCPConn : public Conn {
 public:
  explicit TCPConn(asio::ip::tcp::socket s);
  ~TCPConn() override;
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> WaitReadable() override;
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Reads what is there, then waits with the socket's low-water mark at what is still
  // missing: the kernel wakes the reader once for all of it.
  asio::awaitable<base::Error> ReadExactly(std::span<uint8_t> buf) override;
  base::Error CloseWrite() override;
  base::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  base::Error OpFailed(const char* op, const boost::system::error_code& ec) const;
  asio::ip::tcp::socket sock_;
  std::string local_, remote_;
  bool closed_ = false;
};

// A connected UDP socket: one datagram per Read and per Write.
class UDPConn : public Conn {
 public:
  explicit UDPConn(asio::ip::udp::socket s);
  ~UDPConn() override;
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  base::Error CloseWrite() override { return ErrNotSupported; }
  base::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  base::Error OpFailed(const char* op, const boost::system::error_code& ec) const;
  asio::ip::udp::socket sock_;
  std::string local_, remote_;
  bool closed_ = false;
};

// Called with a new socket and the address it is about to connect to ("ip:port", IPv6 in
// brackets), before it connects (to pin it to an interface, say). An error fails the dial.
using SocketControl = std::function<base::Error(int fd, bool ipv6, const std::string& destination)>;

// Dials TCP and UDP with a connect time-out; names are resolved by the system.
class NetDialer : public ContextDialer {
 public:
  explicit NetDialer(base::Duration timeout = std::chrono::seconds(10), SocketControl control = {})
      : timeout_(timeout), control_(std::move(control)) {}
  asio::awaitable<base::Result<ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                     std::string address) override;
  base::Duration Timeout() const { return timeout_; }
  // The hook every socket of this dialer goes through (empty when none); clients that
  // make their own sockets (an HTTP library, say) apply it to theirs.
  const SocketControl& Control() const { return control_; }

 private:
  asio::awaitable<base::Result<ConnPtr>> dial(base::Context ctx, bool udp, int family, std::string network,
                                              std::string address);
  base::Duration timeout_;
  SocketControl control_;
};

// Network text to (udp, family): family 0 any, 4 or 6. False for an unknown network.
bool ParseNetwork(std::string_view network, bool* udp, int* family);

// Resolves host (an IP literal or a name) to addresses, bounded by ctx.
asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupHost(base::Context ctx, std::string host);

}  // namespace qv::netconn
