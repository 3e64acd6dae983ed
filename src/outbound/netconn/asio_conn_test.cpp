#include "outbound/netconn/asio_conn.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <optional>

#include "outbound/netconn/run_sync.h"

namespace qv::netconn {
namespace {

using tcp = asio::ip::tcp;

// A view without a copy: the text must outlive the write, as string literals do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Half-close: the peer reads end of stream while this side still reads its answer.
TEST(TCPConn, HalfCloseAndClose) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acc.async_accept(use_tuple);
        char buf[64];
        while (true) {
          auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
          // Leaves the loop on the end of the stream that CloseWrite causes. The answer is written
          // only after that, so receiving it shows that the half-close reached the peer and
          // reading still works.
          if (rec) break;
          seen.append(buf, n);
        }
        co_await asio::async_write(s, asio::buffer(std::string("after eof")), use_tuple);
      },
      asio::detached);
  NetDialer d(std::chrono::seconds(2));
  auto c = RunSync(io, d.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Conn& conn = **c;
  EXPECT_EQ(conn.RemoteAddr(), "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  ASSERT_TRUE(RunSync(io, WriteAll(conn, Bytes("request"))).ok());
  ASSERT_TRUE(conn.CloseWrite().ok());
  // Nine bytes, the exact length of "after eof".
  std::vector<uint8_t> buf(9);
  ASSERT_TRUE(RunSync(io, ReadFull(conn, buf)).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "after eof");
  EXPECT_EQ(seen, "request");
  // The peer's coroutine has finished and its socket went with it, so the stream is at its end.
  // The same call after Close must give ErrClosed instead.
  auto r = RunSync(io, conn.Read(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrEOF));
  EXPECT_TRUE(conn.Close().ok());
  r = RunSync(io, conn.Read(buf));
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
}

// Close ends a pending read; a read raced with a timer is cancelled and the conn stays usable.
TEST(TCPConn, CancelAndCloseEndPendingReads) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Kept outside the coroutine: a socket local to it would close when it returns, and the pending
  // read would see the end of the stream.
  std::optional<tcp::socket> peer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acc.async_accept(use_tuple);
        peer.emplace(std::move(s));
      },
      asio::detached);
  NetDialer d;
  auto c = RunSync(io, d.DialContext({}, "tcp4", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  std::vector<uint8_t> buf(8);
  // The lambda is called on the spot, and its closure lives until the end of this full expression.
  // RunSync finishes within it, so the captured references stay valid.
  auto v = RunSync(
      io,
      [&]() -> asio::awaitable<std::variant<base::Result<size_t>, std::tuple<boost::system::error_code>>> {
        asio::steady_timer t(io, std::chrono::milliseconds(30));
        co_return co_await (conn.Read(buf) || t.async_wait(use_tuple));
      }());
  // Index 1 is the timer: nothing was sent, so it won and the read was cancelled.
  EXPECT_EQ(v.index(), 1u);
  asio::write(*peer, asio::buffer(std::string("late")));
  auto r = RunSync(io, conn.Read(buf));
  ASSERT_TRUE(r.ok());
  // All four bytes of "late" arrive, so the cancelled read left nothing behind that would take
  // them.
  EXPECT_EQ(*r, 4u);

  // The pause lets the read begin first; a Close before it would only test the check at the top of
  // Read.
  auto closer = [&]() -> asio::awaitable<base::Result<size_t>> {
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(use_tuple);
    (void)conn.Close();
    co_return size_t{0};
  };
  auto both = RunSync(io, [&]() -> asio::awaitable<base::Result<size_t>> {
    // && waits for both sides and would cancel one only if the other threw. Errors are values
    // here, so the closer runs to its end.
    auto [a, b] = co_await (conn.Read(buf) && closer());
    co_return a;
  }());
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(base::Is(both.error(), ErrClosed)) << both.error().Message();
}

// A wait for readability ends for whatever the next Read reports (bytes, the end, a reset),
// reads nothing itself, and ends with an error when the connection is closed under it.
TEST(TCPConn, WaitReadableEndsForWhatTheNextReadReports) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> peer;  // what the peer does while the wait is pending
    std::function<void(const base::Result<size_t>&)> check;  // the Read after the wait
  };
  std::vector<Case> cases = {
      {"bytes",
       [](tcp::socket& p) { asio::write(p, asio::buffer(std::string("abc"))); },
       [](const base::Result<size_t>& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(*r, 3u);
       }},
      {"end", [](tcp::socket& p) { p.shutdown(tcp::socket::shutdown_send); },
       [](const base::Result<size_t>& r) { EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrEOF)); }},
      {"reset",
       [](tcp::socket& p) {
         // Lingering for zero seconds makes close send a reset instead of an orderly end.
         p.set_option(asio::socket_base::linger(true, 0));
         p.close();
       },
       [](const base::Result<size_t>& r) { EXPECT_FALSE(r.ok()); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<tcp::socket> peer;
    acc.async_accept([&](boost::system::error_code, tcp::socket s) { peer.emplace(std::move(s)); });
    NetDialer d;
    auto c = RunSync(io, d.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
    ASSERT_TRUE(c.ok());
    Conn& conn = **c;
    // A stopped io_context runs no handlers until it is restarted. The dial can finish before the
    // accept handler has run, and the timer below dereferences peer, so it must be filled first.
    io.restart();
    while (!peer) io.run_one();
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    later.async_wait([&](boost::system::error_code) { tc.peer(*peer); });
    auto w = RunSync(io, conn.WaitReadable());
    // An Error is true when it holds an error, so false means the wait succeeded, for the end and
    // the reset as well.
    EXPECT_FALSE(w) << w.Message();
    // The wait took nothing: a second one ends at once.
    EXPECT_FALSE(RunSync(io, conn.WaitReadable()));
    // Larger than the three bytes sent, so the count shows that the wait consumed none of them.
    std::vector<uint8_t> buf(8);
    tc.check(RunSync(io, conn.Read(buf)));
  }

  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<tcp::socket> peer;
  acc.async_accept([&](boost::system::error_code, tcp::socket s) { peer.emplace(std::move(s)); });
  NetDialer d;
  auto c = RunSync(io, d.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  asio::steady_timer later(io, std::chrono::milliseconds(20));
  // Closes this side, not the peer's: the wait must end with ErrClosed rather than success.
  later.async_wait([&](boost::system::error_code) { (void)conn.Close(); });
  auto w = RunSync(io, conn.WaitReadable());
  EXPECT_TRUE(w && base::Is(w, ErrClosed)) << w.Message();
}

// ReadExactly gathers pieces that come apart, stops at its length, and leaves the socket
// as it was: a one-byte read that has to wait afterwards still wakes.
TEST(TCPConn, ReadExactlyGathersPiecesAndReportsTheEnd) {
  // In the first case, a read that starts on an empty socket sets its mark at 6. The 2 and then 5
  // queued bytes fall short of it, 8 reach it, and the read takes "abcdef" and leaves "gh". In the
  // last case 2 of 4 bytes come before the end, which makes it unexpected.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the peer writes each after a pause
    bool hangUp;                      // then closes, else writes "z" once the next read waits
    size_t want;
    const char* got;                 // the bytes read, on success
    const base::Error* err;
  } cases[] = {
      {"in pieces", {"ab", "cde", "fgh"}, false, 6, "abcdef", nullptr},
      {"all at once", {"abcdefgh"}, false, 4, "abcd", nullptr},
      {"ends before a byte", {}, true, 4, "", &ErrEOF},
      {"ends inside", {"ab"}, true, 4, "", &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<tcp::socket> peer;
    bool waiting = false;  // the test's last read has begun
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, s] = co_await acc.async_accept(use_tuple);
          if (ec) co_return;
          peer.emplace(std::move(s));
          asio::steady_timer t(io);
          for (const auto& p : c.pieces) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(use_tuple);
            co_await asio::async_write(*peer, asio::buffer(p), use_tuple);
          }
          if (c.hangUp) {
            peer->close();
            co_return;
          }
          // If "z" came early, the read would find it at its first try and never wait, which would
          // show nothing about the mark. Hence the flag, and the further pause after it.
          while (!waiting) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(use_tuple);
          }
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(use_tuple);
          co_await asio::async_write(*peer, asio::buffer(std::string("z")), use_tuple);
        },
        asio::detached);
    NetDialer d(std::chrono::seconds(2));
    auto conn = RunSync(io, d.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::vector<uint8_t> buf(c.want);
    auto err = RunSync(io, (*conn)->ReadExactly(buf));
    // The failing cases end here, since their peer has hung up and has nothing more to send.
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(std::string(buf.begin(), buf.end()), c.got);
    // What follows is left for the next read; a read that has to wait for a single byte
    // afterwards gets it.
    std::vector<uint8_t> rest(8 - c.want);
    ASSERT_FALSE(RunSync(io, ReadFull(**conn, rest)));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), std::string("abcdefgh").substr(c.want));
    // Set just before the read starts; the peer's coroutine sees it at its next 5 ms check, once
    // the io_context runs again.
    waiting = true;
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<uint8_t> one(16);
    auto r = RunSync(
        io, [&]() -> asio::awaitable<std::variant<base::Result<size_t>, std::tuple<boost::system::error_code>>> {
          // Without this bound, a mark left above 1 would hang the test instead of failing it: the
          // single "z" would not wake the read.
          asio::steady_timer bound(io, std::chrono::seconds(5));
          co_return co_await ((*conn)->Read(one) || bound.async_wait(use_tuple));
        }());
    ASSERT_EQ(r.index(), 0u) << "a read after ReadExactly never woke";
    ASSERT_TRUE(std::get<0>(r).ok());
    EXPECT_EQ(std::string(one.begin(), one.begin() + static_cast<ptrdiff_t>(*std::get<0>(r))), "z");
  }
}

// Close ends a ReadExactly that waits.
TEST(TCPConn, CloseEndsAWaitingReadExactly) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<tcp::socket> peer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acc.async_accept(use_tuple);
        peer.emplace(std::move(s));
        // Two of the eight bytes wanted, so ReadExactly is partway through and waiting for six
        // more when the close comes.
        co_await asio::async_write(*peer, asio::buffer(std::string("ab")), use_tuple);
      },
      asio::detached);
  NetDialer d;
  auto c = RunSync(io, d.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  ASSERT_TRUE(c.ok());
  Conn& conn = **c;
  auto closer = [&]() -> asio::awaitable<base::Error> {
    asio::steady_timer t(io, std::chrono::milliseconds(30));
    co_await t.async_wait(use_tuple);
    (void)conn.Close();
    co_return base::Error();
  };
  std::vector<uint8_t> buf(8);
  auto err = RunSync(io, [&]() -> asio::awaitable<base::Error> {
    // The read's result is the one returned. It must be ErrClosed, not the unexpected end that a
    // hang-up by the peer would give after two bytes.
    auto [a, b] = co_await (conn.ReadExactly(buf) && closer());
    co_return a;
  }());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrClosed)) << err.Message();
}

TEST(UDPConn, ConnectedDatagrams) {
  asio::io_context io;
  // This peer stays unconnected, so it learns the conn's address from the datagram it receives.
  asio::ip::udp::socket peer(io, {asio::ip::make_address("127.0.0.1"), 0});
  NetDialer d;
  auto c = RunSync(io, d.DialContext({}, "udp", "127.0.0.1:" + std::to_string(peer.local_endpoint().port())));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Conn& conn = **c;
  ASSERT_TRUE(RunSync(io, conn.Write(Bytes("one"))).ok());
  char buf[16];
  asio::ip::udp::endpoint from;
  size_t n = peer.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "one");
  // Connecting the socket chose its local address, and the conn took the text after that, so it
  // matches the sender the peer saw.
  EXPECT_EQ(conn.LocalAddr(), EndpointText(from));
  peer.send_to(asio::buffer(std::string("a longer answer")), from);
  // The answer has 15 bytes; Read gives the first 4 and no error, and the rest of the datagram is
  // lost.
  std::vector<uint8_t> small(4);
  auto r = RunSync(io, conn.Read(small));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(small.begin(), small.begin() + *r), "a lo");
  EXPECT_TRUE(base::Is(conn.CloseWrite(), ErrNotSupported));
}

// Each case fails before a socket is made: on the network name, the missing port, the port range,
// and the family filter that drops an IPv4 literal for tcp6. The messages are compared whole, so
// they also fix the form of operation, network, address and cause.
TEST(NetDialer, BadInput) {
  asio::io_context io;
  NetDialer d;
  struct Case {
    const char* network;
    const char* addr;
    const char* want;
  } cases[] = {
      {"sctp", "127.0.0.1:1", "dial sctp 127.0.0.1:1: unknown network sctp"},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp 127.0.0.1:99999: unknown port"},
      {"tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: no suitable address found"},
  };
  for (const auto& c : cases) {
    auto r = RunSync(io, d.DialContext({}, c.network, c.addr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Not an IP literal, so this goes through the system resolver rather than the shortcut for
  // literals.
  auto names = RunSync(io, LookupHost({}, "localhost"));
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_FALSE(names->empty());
}

}  // namespace
}  // namespace qv::netconn
