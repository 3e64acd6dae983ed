/*
 * Wraps Boost.Asio sockets as netconn::Conn objects whose operations are coroutines and whose
 * failures come back as base::Error values. A dial parses the address, opens a socket on the
 * caller's executor and moves the connected socket into a wrapper, which owns it from then on.
 * ErrFrom turns the Asio codes from reads, writes and half closes into netconn errors where one
 * fits, so callers need not know Boost's.
 */
#pragma once
// Connections over real loopback sockets for tests, in the netconn shapes: a TCP stream,
// a connected UDP socket, and a dialer that opens either.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/netaddr.h"
#include "netconn/conn.h"

namespace qv::testing {

namespace asio = boost::asio;
// Completions yield a tuple of error code and result, so a failed operation is a value to test and
// does not throw out of the coroutine.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline base::Error ErrFrom(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return netconn::ErrEOF;
  // Close makes a pending operation end with operation_aborted and one begun afterwards with
  // bad_descriptor; both mean the same to a caller, so both become ErrClosed.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return netconn::ErrClosed;
  return base::New(ec.message());
}

class TestTCPConn : public netconn::Conn {
 public:
  explicit TestTCPConn(asio::ip::tcp::socket s) : s_(std::move(s)) { s_.set_option(asio::ip::tcp::no_delay(true)); }
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) co_return ErrFrom(ec);
    co_return n;
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // async_write repeats partial sends until the whole buffer is out, so without an error n
    // equals buf.size().
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) co_return ErrFrom(ec);
    co_return n;
  }
  base::Error CloseWrite() override {
    boost::system::error_code ec;
    // Only the sending half ends: the peer reads end of stream, while Read here still receives
    // what it sends.
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec ? ErrFrom(ec) : base::Error();
  }
  base::Error Close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return {};
  }
  std::string LocalAddr() const override { return text(s_.local_endpoint()); }
  std::string RemoteAddr() const override { return text(s_.remote_endpoint()); }
  template <class E>
  static std::string text(const E& ep) {
    return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

 private:
  asio::ip::tcp::socket s_;
};

class TestUDPConn : public netconn::Conn {
 public:
  explicit TestUDPConn(asio::ip::udp::socket s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // One call takes one datagram, so n may be 0 for an empty one without an error; bytes that do
    // not fit buf are lost, not kept for the next Read.
    auto [ec, n] = co_await s_.async_receive(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) co_return ErrFrom(ec);
    co_return n;
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_send(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) co_return ErrFrom(ec);
    co_return n;
  }
  base::Error CloseWrite() override { return netconn::ErrNotSupported; }
  base::Error Close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return {};
  }
  std::string LocalAddr() const override { return TestTCPConn::text(s_.local_endpoint()); }
  std::string RemoteAddr() const override { return TestTCPConn::text(s_.remote_endpoint()); }

 private:
  asio::ip::udp::socket s_;
};

// Dials IP literals over TCP or UDP on the calling coroutine's executor.
class TestNetDialer : public netconn::ContextDialer {
 public:
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                             std::string address) override {
    if (auto e = ctx.Err()) co_return e;
    auto hp = base::SplitHostPort(address);
    if (!hp.ok()) co_return hp.error();
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    if (ec) co_return base::New("not an IP literal: " + hp->first);
    auto port = static_cast<uint16_t>(std::stoi(hp->second));
    auto ex = co_await asio::this_coro::executor;
    // Counted once the address has parsed and before connecting, so a refused connection counts
    // but a bad literal does not.
    dials++;
    if (network.starts_with("udp")) {
      asio::ip::udp::socket s(ex);
      s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
      // Connecting a UDP socket only fixes its peer and sends nothing, so this can succeed even
      // when nobody listens at the port.
      s.connect({ip, port}, ec);
      if (ec) co_return base::New(ec.message());
      co_return netconn::ConnPtr(std::make_unique<TestUDPConn>(std::move(s)));
    }
    asio::ip::tcp::socket s(ex);
    auto [cec] = co_await s.async_connect({ip, port}, tuple_awaitable);
    if (cec) co_return base::New("dial tcp " + address + ": " + cec.message());
    co_return netconn::ConnPtr(std::make_unique<TestTCPConn>(std::move(s)));
  }
  std::atomic<int> dials{0};
};

}  // namespace qv::testing
