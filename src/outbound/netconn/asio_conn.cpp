/*
 * Opens TCP and UDP sockets for a network and address text and wraps them as Conns whose coroutine
 * calls return errors as values. A dial goes from DialContext, which adds the time-out, to dial,
 * which splits the address, looks the host up and tries the addresses in order until one connects.
 * Both conn classes keep a closed_ flag that their operations consult before and after waiting, so
 * a Close from another coroutine shows up as ErrClosed in the pending call.
 */
#include "outbound/netconn/asio_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/netaddr.h"

namespace qv::netconn {

// End of stream is tested first because asio keeps it in a category of its own, so the errno
// branch would miss it. Codes of other categories, such as the resolver's, keep only their
// message.
base::Error FromErrorCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return ErrEOF;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return base::ErrnoError(ec.value());
  return base::New(ec.message());
}

std::string EndpointText(const asio::ip::address& addr, uint16_t port) {
  std::string host = addr.to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

namespace {

// Asks through the error_code overload, so a socket without an address gives an empty text instead
// of an exception. The constructors store the text, which keeps it available after the socket is
// closed.
template <class Socket>
std::string LocalText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}
template <class Socket>
std::string RemoteText(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace

// ---- TCPConn

TCPConn::TCPConn(asio::ip::tcp::socket s)
    : sock_(std::move(s)), local_(LocalText(sock_)), remote_(RemoteText(sock_)) {}

TCPConn::~TCPConn() {
  (void)Close();
}

// Closing the socket completes a pending operation with an abort code. Looking at closed_ first
// turns that code into ErrClosed, which callers can test for.
base::Error TCPConn::OpFailed(const char* op, const boost::system::error_code& ec) const {
  if (closed_) return OpErr(op, "tcp", remote_, ErrClosed);
  return OpErr(op, "tcp", remote_, FromErrorCode(ec));
}

asio::awaitable<base::Result<size_t>> TCPConn::Read(std::span<uint8_t> buf) {
  if (closed_) co_return OpErr("read", "tcp", remote_, ErrClosed);
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  // Bytes win over an error that comes with them. An empty buffer ends here too, with 0 and no
  // error.
  if (n > 0 || !ec) co_return n;
  // The end of the stream is returned bare, without the operation and address that OpFailed adds.
  if (ec == asio::error::eof && !closed_) co_return ErrEOF;
  co_return OpFailed("read", ec);
}

asio::awaitable<base::Error> TCPConn::WaitReadable() {
  if (closed_) co_return OpErr("read", "tcp", remote_, ErrClosed);
  // The end of the stream and a reset make the socket readable too.
  auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, use_tuple);
  if (ec) co_return OpFailed("read", ec);
  co_return base::Error();
}

asio::awaitable<base::Result<size_t>> TCPConn::Write(std::span<const uint8_t> buf) {
  if (closed_) co_return OpErr("write", "tcp", remote_, ErrClosed);
  // async_write repeats until the whole buffer is out, so n equals buf.size() on success. After a
  // failure the count of bytes already sent is not reported.
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec) co_return OpFailed("write", ec);
  co_return n;
}

asio::awaitable<base::Error> TCPConn::ReadExactly(std::span<uint8_t> buf) {
  // A mark beyond the receive buffer could never be reached: waits above this take turns.
  constexpr size_t kMaxMark = 16 * 1024;
  size_t got = 0;
  // The low-water mark now set on the socket; 1 is the system's default.
  int mark = 1;
  base::Error err;
  while (got < buf.size()) {
    if (closed_) {
      err = OpErr("read", "tcp", remote_, ErrClosed);
      break;
    }
    // Tries the socket before waiting, so data already queued costs no trip through the event
    // loop. MSG_DONTWAIT keeps the call from blocking the thread.
    ssize_t n = ::recv(sock_.native_handle(), buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // The loop runs only while bytes are missing, so the length is never 0 here and a 0 means the
    // peer has finished. Whether anything was read before decides between a plain end and a
    // truncated one.
    if (n == 0) {
      err = got == 0 ? ErrEOF : ErrUnexpectedEOF;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = OpFailed("read", boost::system::error_code(errno, boost::system::system_category()));
      break;
    }
    // With 40000 bytes missing the mark is 16384. After 16384 are read, 23616 remain and the mark
    // stays, without another system call; once 7232 remain it drops to 7232, since waiting for
    // more than that could stall.
    int want = static_cast<int>(std::min(buf.size() - got, kMaxMark));
    if (want != mark && setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0)
      mark = want;
    // Being readable is only a hint, as the end of the stream wakes the wait too; the next recv
    // finds out which it is.
    auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, use_tuple);
    if (ec) {
      err = OpFailed("read", ec);
      break;
    }
  }
  // Errors leave the loop by break rather than return so that they pass here as well. A mark left
  // high would keep a later Read or WaitReadable asleep while fewer bytes are queued. After a
  // Close there is no descriptor left to set.
  if (mark != 1 && !closed_) {
    int one = 1;
    (void)setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  co_return err;
}

base::Error TCPConn::CloseWrite() {
  if (closed_) return OpErr("close", "tcp", remote_, ErrClosed);
  boost::system::error_code ec;
  // Ends only the sending direction: the peer sees the end of the stream, and reads on this side
  // go on.
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return ec ? OpErr("close", "tcp", remote_, FromErrorCode(ec)) : base::Error();
}

base::Error TCPConn::Close() {
  if (closed_) return {};
  // Set before the socket is closed, so that operations aborted by the close find the flag and
  // report ErrClosed. It also makes a second Close, such as the destructor's, do nothing.
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  return ec ? OpErr("close", "tcp", remote_, FromErrorCode(ec)) : base::Error();
}

// ---- UDPConn

UDPConn::UDPConn(asio::ip::udp::socket s)
    : sock_(std::move(s)), local_(LocalText(sock_)), remote_(RemoteText(sock_)) {}

UDPConn::~UDPConn() {
  (void)Close();
}

base::Error UDPConn::OpFailed(const char* op, const boost::system::error_code& ec) const {
  if (closed_) return OpErr(op, "udp", remote_, ErrClosed);
  return OpErr(op, "udp", remote_, FromErrorCode(ec));
}

asio::awaitable<base::Result<size_t>> UDPConn::Read(std::span<uint8_t> buf) {
  if (closed_) co_return OpErr("read", "udp", remote_, ErrClosed);
  auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec) co_return OpFailed("read", ec);
  // An empty datagram is a valid message and gives 0 without an error, so 0 does not mean the end
  // here.
  co_return n;
}

asio::awaitable<base::Result<size_t>> UDPConn::Write(std::span<const uint8_t> buf) {
  if (closed_) co_return OpErr("write", "udp", remote_, ErrClosed);
  auto [ec, n] = co_await sock_.async_send(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec) co_return OpFailed("write", ec);
  co_return n;
}

base::Error UDPConn::Close() {
  if (closed_) return {};
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  return ec ? OpErr("close", "udp", remote_, FromErrorCode(ec)) : base::Error();
}

// ---- dialing

bool ParseNetwork(std::string_view network, bool* udp, int* family) {
  // The outputs are written only for a known name. The last character of a four-letter name is the
  // family: "tcp6" gives '6' - '0' = 6, and "udp" gives 0.
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    *udp = false;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    *udp = true;
  } else {
    return false;
  }
  *family = network.size() == 4 ? network[3] - '0' : 0;
  return true;
}

namespace {

// The state of a lookup that may outlive the caller who stopped waiting for it.
struct Lookup {
  // The timer is set to the end of time and serves as a signal: it ends when the resolver's
  // handler cancels it.
  explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer done;
  std::optional<base::Result<std::vector<asio::ip::address>>> result;
};

// The code is dropped because a cancelled timer is the expected outcome. The bool only gives
// WithContext a result type to carry.
asio::awaitable<base::Result<bool>> WaitTimer(asio::steady_timer& t) {
  co_await t.async_wait(use_tuple);
  co_return true;
}

// Holds the socket by reference, so the caller must keep it alive until the connect has ended or
// been cancelled.
asio::awaitable<base::Result<bool>> ConnectTCP(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, use_tuple);
  if (ec) co_return base::Wrap(FromErrorCode(ec), "connect");
  co_return true;
}

}  // namespace

asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupHost(base::Context ctx,
                                                                         std::string host) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{ip};
  auto ex = co_await asio::this_coro::executor;
  // Shared with the resolver's handler: when ctx ends first, this coroutine returns and the
  // handler still writes into live memory.
  auto st = std::make_shared<Lookup>(ex);
  st->resolver.async_resolve(
      host, "", [st, host](const boost::system::error_code& rec, asio::ip::tcp::resolver::results_type res) {
        if (rec) {
          // Only these two codes count as an unknown name; other failures keep the resolver's
          // message and leave the flag false.
          bool nf = rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again;
          st->result = DNSErr(nf ? "no such host" : rec.message(), host, "", nf);
        } else {
          std::vector<asio::ip::address> out;
          for (const auto& e : res) out.push_back(e.endpoint().address());
          if (out.empty())
            st->result = DNSErr("no such host", host, "", true);
          else
            st->result = std::move(out);
        }
        // Comes after result is filled, because the woken coroutine reads it without a check.
        st->done.cancel();
      });
  auto w = co_await WithContext<bool>(ctx, WaitTimer(st->done));
  if (!w.ok()) co_return w.error();
  co_return std::move(*st->result);
}

asio::awaitable<base::Result<ConnPtr>> NetDialer::DialContext(base::Context ctx, std::string network,
                                                              std::string address) {
  bool udp = false;
  int family = 0;
  if (!ParseNetwork(network, &udp, &family))
    co_return OpErr("dial", network, address, base::New("unknown network " + network));
  // A zero or negative time-out means none of its own; ctx alone then bounds the dial.
  if (timeout_ <= base::Duration::zero()) co_return co_await dial(ctx, udp, family, network, address);
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout_);
  auto r = co_await dial(tctx, udp, family, network, address);
  cancel({});
  // The deadline passed while the caller's own context is still live, so it was the dialer's
  // time-out. If the caller's context has ended, its error goes through unchanged.
  if (!r.ok() && base::Is(r.error(), base::ErrDeadlineExceeded) && !ctx.Done())
    co_return OpErr("dial", network, address, TimeoutErr());
  co_return r;
}

asio::awaitable<base::Result<ConnPtr>> NetDialer::dial(base::Context ctx, bool udp, int family,
                                                       std::string network, std::string address) {
  auto hp = base::SplitHostPort(address);
  // The address is left empty because the split error already names it.
  if (!hp.ok()) co_return OpErr("dial", network, "", hp.error());
  const auto& [host, port_text] = hp.value();
  unsigned port = 0;
  auto [p, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops early, an empty text fails to parse, and 99999 is
  // over the limit.
  if (perr != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    co_return OpErr("dial", network, address, base::New("unknown port"));

  auto addrs = co_await LookupHost(ctx, host);
  if (!addrs.ok()) co_return OpErr("dial", network, address, addrs.error());
  auto ex = co_await asio::this_coro::executor;
  base::Error first;
  for (const auto& a : *addrs) {
    if ((family == 4 && !a.is_v4()) || (family == 6 && !a.is_v6())) continue;
    // Connecting a UDP socket does not wait, so on that path this is the only look at ctx between
    // addresses.
    if (auto e = ctx.Err()) co_return OpErr("dial", network, address, e);
    boost::system::error_code ec;
    if (udp) {
      asio::ip::udp::socket s(ex);
      s.open(a.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
      // Failing to make a socket, or an error from control_, ends the dial at once; a failed
      // connect only moves on to the next address.
      if (ec) co_return OpErr("dial", network, address, base::Wrap(FromErrorCode(ec), "socket"));
      if (control_) {
        if (auto e = control_(s.native_handle(), a.is_v6(), EndpointText(a, static_cast<uint16_t>(port))))
          co_return OpErr("dial", network, address, e);
      }
      // For UDP this only fixes the peer and the local address; nothing is sent, so success does
      // not show that the peer is there.
      s.connect(asio::ip::udp::endpoint(a, static_cast<uint16_t>(port)), ec);
      if (ec) {
        if (!first) first = OpErr("dial", network, address, base::Wrap(FromErrorCode(ec), "connect"));
        continue;
      }
      co_return ConnPtr(std::make_unique<UDPConn>(std::move(s)));
    }
    asio::ip::tcp::socket s(ex);
    s.open(a.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (ec) co_return OpErr("dial", network, address, base::Wrap(FromErrorCode(ec), "socket"));
    if (control_) {
      if (auto e = control_(s.native_handle(), a.is_v6(), EndpointText(a, static_cast<uint16_t>(port))))
        co_return OpErr("dial", network, address, e);
    }
    auto c = co_await WithContext<bool>(
        ctx, ConnectTCP(s, asio::ip::tcp::endpoint(a, static_cast<uint16_t>(port))));
    if (c.ok()) {
      // Small writes go out without waiting to be merged. The outcome is not checked, so a failure
      // here does not fail the dial.
      s.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return ConnPtr(std::make_unique<TCPConn>(std::move(s)));
    }
    // The error of the first address tried is the one reported, however many follow.
    if (!first) first = OpErr("dial", network, address, c.error());
    if (ctx.Done()) break;
  }
  // Reached when the family filter skipped every address, as with tcp6 and 127.0.0.1.
  if (!first) first = OpErr("dial", network, address, base::New("no suitable address found"));
  co_return first;
}

}  // namespace qv::netconn
