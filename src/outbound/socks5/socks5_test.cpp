#include "outbound/socks5/socks5.h"
#include "outbound/socks5/socks5_testing.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/run_sync.h"
#include "support/rig.h"
#include "support/testpeers.h"

namespace qv::socks5 {
namespace {

namespace asio = boost::asio;
using netconn::use_tuple;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

std::string Bin(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A SOCKS5 server that follows a script: for each step, read that many bytes, then
// write the answer; then it holds the connection until the client closes it.
struct Scripted {
  explicit Scripted(asio::io_context& c) : io(c) {}
  asio::io_context& io;
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::pair<size_t, std::string>> steps;
  std::string got;       // everything the client sent
  bool hang_up = false;  // close at the end of the script instead of holding on

  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  asio::awaitable<void> Serve() {
    auto [ec, s] = co_await acc.async_accept(use_tuple);
    if (ec) co_return;
    for (auto& [n, answer] : steps) {
      std::string buf(n, '\0');
      auto [rec, rn] = co_await asio::async_read(s, asio::buffer(buf), use_tuple);
      got += buf.substr(0, rn);
      if (rec) co_return;
      if (!answer.empty()) co_await asio::async_write(s, asio::buffer(answer), use_tuple);
    }
    if (hang_up) co_return;
    char tmp[256];
    while (true) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(tmp), use_tuple);
      if (rec) break;
    }
  }
};

base::Result<netconn::ConnPtr> Dial(asio::io_context& io, Scripted* srv, const std::string& network,
                                    const std::string& target, bool pipelined = false) {
  auto d = NewDialer(srv->Addr());
  EXPECT_TRUE(d.ok());
  if (pipelined) ProvePipeliningForTest(**d);
  asio::co_spawn(io, srv->Serve(), asio::detached);
  return netconn::RunSync(io, (*d)->DialContext({}, network, target));
}

TEST(Socks5, RefusalsAndBadReplies) {
  const std::string hello = Bin({5, 0});
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> steps;
    const char* want;
    bool hang_up = false;
  } cases[] = {
      {"no acceptable method", {{3, Bin({5, 255})}}, "socks5 no-auth rejected: [5 255]"},
      {"wrong version in method reply", {{3, Bin({4, 0})}}, "socks5 no-auth rejected: [4 0]"},
      {"bad reply version", {{3, hello}, {10, Bin({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}, "bad socks version 4"},
      {"reply code", {{3, hello}, {10, Bin({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}, "socks5 reply code 1"},
      {"address type",
       {{3, hello}, {10, Bin({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}},
       "unsupported socks address type 7"},
      {"reply cut short", {{3, hello}, {10, Bin({5, 0, 0, 1, 127})}}, "unexpected EOF", true},
      {"closed before answering", {{3, ""}}, "EOF", true},
  };
  for (const auto& c : cases) {
    for (const char* network : {"udp", "tcp", "tcp pipelined"}) {
      const bool pipelined = std::string_view(network) == "tcp pipelined";
      asio::io_context io;
      Scripted srv(io);
      srv.steps = c.steps;
      if (pipelined) {
        // The request comes with the greeting.
        srv.steps[0].first += 10;
        if (srv.steps.size() > 1) srv.steps[1].first = 0;
      }
      // Sent with the request, a refusal of the method is read with the reply: a proxy that
      // refuses hangs up, or the reply it never sends is waited for.
      srv.hang_up = c.hang_up || pipelined;
      // The CONNECT request for 1.2.3.4:80 is 10 bytes, like the association request.
      auto r = Dial(io, &srv, pipelined ? "tcp" : network, "192.0.2.4:80", pipelined);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name << " over " << network;
      EXPECT_EQ(srv.got.substr(0, 3), Bin({5, 1, 0}));
    }
  }
}

// Replies of every address type, whole or in pieces, with or without the greeting's answer
// in the same read; the bytes after a reply belong to the stream.
TEST(Socks5, RepliesOfEveryAddressType) {
  const std::string hello = Bin({5, 0});
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"IPv4", Bin({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90})},
      {"IPv6", Bin({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"name", Bin({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 1, 0xbb})},
      {"empty name", Bin({5, 0, 0, 3, 0, 0, 80})},
  };
  for (const auto& c : cases) {
    for (bool pipelined : {false, true}) {
      for (bool apart : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (pipelined ? " pipelined" : "") + (apart ? " in pieces" : ""));
        asio::io_context io;
        Scripted srv(io);
        if (apart)
          srv.steps = {{3, hello}, {10, c.reply.substr(0, 3)}, {0, c.reply.substr(3) + "data"}};
        else if (pipelined)
          srv.steps = {{13, hello + c.reply + "data"}};
        else
          srv.steps = {{3, hello}, {10, c.reply + "data"}};
        auto r = Dial(io, &srv, "tcp", "192.0.2.4:80", pipelined);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        std::vector<uint8_t> buf(4);
        ASSERT_FALSE(netconn::RunSync(io, netconn::ReadFull(**r, buf)));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), "data");
      }
    }
  }
}

TEST(Socks5, DatagramFraming) {
  struct Case {
    std::string target, want;  // want: the header, or the error text
    bool ok;
  } cases[] = {
      {"example.com:53", Bin({0, 0, 0, 3, 11}) + "example.com" + Bin({0, 53}), true},
      {"[2001:db8::1]:443",
       Bin({0, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), true},
      {"[::ffff:192.0.2.1]:80", Bin({0, 0, 0, 1, 192, 0, 2, 1, 0, 80}), true},
      {"192.0.2.1:65535", Bin({0, 0, 0, 1, 192, 0, 2, 1, 255, 255}), true},
      {std::string(255, 'a') + ":1", Bin({0, 0, 0, 3, 255}) + std::string(255, 'a') + Bin({0, 1}), true},
      {std::string(256, 'a') + ":1", "domain too long", false},
      {"example.com:70000", "bad port \"70000\"", false},
      {"example.com:http", "bad port \"http\"", false},
      {"example.com:", "bad port \"\"", false},
  };
  for (const auto& c : cases) {
    auto r = BuildUDPDatagram(c.target, "PAY");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want + "PAY") << c.target;
      auto off = ParseUDPDatagram(*r);
      ASSERT_TRUE(off.ok());
      EXPECT_EQ(r->substr(*off), "PAY");
    } else {
      ASSERT_FALSE(r.ok()) << c.target;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_FALSE(BuildUDPDatagram("example.com", "x").ok());  // no port at all
}

TEST(Socks5, DatagramParsing) {
  struct Case {
    std::string data, want;  // want: payload, or the error text
    bool ok;
  } cases[] = {
      {Bin({0, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + "hi", "hi", true},
      {Bin({0, 0, 0, 3, 1, 'a', 0, 80}), "", true},
      {Bin({0, 0, 0}), "unexpected EOF", false},
      {Bin({0, 0, 1, 1, 1, 2, 3, 4, 0, 80}), "unsupported socks5 udp header", false},
      {Bin({1, 0, 0, 1, 1, 2, 3, 4, 0, 80}), "unsupported socks5 udp header", false},
      {Bin({0, 0, 0, 9, 1, 2, 3, 4, 0, 80}), "unsupported socks address type 9", false},
      {Bin({0, 0, 0, 1, 1, 2, 3, 4, 0}), "unexpected EOF", false},
      {Bin({0, 0, 0, 3}), "unexpected EOF", false},
      {Bin({0, 0, 0, 3, 5, 'a', 'b', 0, 1}), "unexpected EOF", false},
      {Bin({0, 0, 0, 4, 1, 2, 3, 4, 0, 80}), "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    auto r = ParseUDPDatagram(c.data);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(c.data.substr(*r), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// An association whose bound address is 0.0.0.0 sends to the proxy's own host; only
// datagrams from the relay reach the caller, cut to the caller's buffer.
TEST(Socks5, AssociationWithScriptedRelay) {
  asio::io_context io;
  udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket stranger(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t rport = relay.local_endpoint().port();
  Scripted srv(io);
  srv.steps = {{3, Bin({5, 0})}, {10, Bin({5, 0, 0, 1, 0, 0, 0, 0, rport >> 8, rport & 0xff})}};
  auto c = Dial(io, &srv, "udp", "example.com:53");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(srv.got, Bin({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  netconn::Conn& conn = **c;
  EXPECT_EQ(conn.RemoteAddr(), "127.0.0.1:" + std::to_string(rport));
  EXPECT_TRUE(base::Is(conn.CloseWrite(), netconn::ErrNotSupported));

  auto w = netconn::RunSync(io, conn.Write(Bytes("query")));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, 5u);
  std::string buf(512, '\0');
  udp::endpoint client;
  size_t n = relay.receive_from(asio::buffer(buf), client);
  EXPECT_EQ(buf.substr(0, n), Bin({0, 0, 0, 3, 11}) + "example.com" + Bin({0, 53}) + "query");

  std::string answer = Bin({0, 0, 0, 1, 9, 9, 9, 9, 0, 53}) + "0123456789";
  stranger.send_to(asio::buffer(Bin({0, 0, 0, 1, 9, 9, 9, 9, 0, 53}) + "stranger"), client);
  relay.send_to(asio::buffer(answer), client);
  std::vector<uint8_t> small(4);
  auto r = netconn::RunSync(io, conn.Read(small));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(small.begin(), small.begin() + *r), "0123");

  relay.send_to(asio::buffer(Bin({0, 0, 1, 1, 9, 9, 9, 9, 0, 53}) + "frag"), client);
  std::vector<uint8_t> big(64);
  r = netconn::RunSync(io, conn.Read(big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unsupported socks5 udp header");

  auto bad = netconn::RunSync(io, conn.Write(Bytes("x")));
  EXPECT_TRUE(bad.ok());
  EXPECT_TRUE(conn.Close().ok());
  EXPECT_TRUE(conn.Close().ok());
  io.restart();
  io.run();  // the scripted server sees the control connection end
}

TEST(Socks5, ConnectThroughMicrosocks) {
  auto ms = testpeers::StartMicrosocks();
  ASSERT_TRUE(ms.ok()) << ms.error().Message();
  testpeers::EchoServer echo;
  auto d = NewDialer((*ms)->Addr());
  ASSERT_TRUE(d.ok());
  asio::io_context io;
  for (std::string target :
       {"127.0.0.1:" + std::to_string(echo.tcp_port()), "localhost:" + std::to_string(echo.tcp_port())}) {
    auto c = netconn::RunSync(io, (*d)->DialContext({}, "tcp", target));
    ASSERT_TRUE(c.ok()) << target << ": " << c.error().Message();
    auto& conn = **c;
    ASSERT_TRUE(netconn::RunSync(io, conn.Write(Bytes("hello through socks"))).ok());
    // microsocks ends both directions on a half-close, so read the echo whole first.
    std::vector<uint8_t> buf(19);
    ASSERT_TRUE(netconn::RunSync(io, netconn::ReadFull(conn, buf)).ok());
    std::string got(buf.begin(), buf.end());
    EXPECT_EQ(got, "hello through socks");
  }
  // A target the proxy cannot reach is refused in the reply.
  testpeers::ReservedPort closed;
  auto c = netconn::RunSync(io, (*d)->DialContext({}, "tcp", closed.Addr()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("socks5 reply code ", 0), 0u) << c.error().Message();
}

// Whether the greeting and the request may go together is learnt per proxy: microsocks
// drops what follows the greeting in one read, dante reads it. Every dial must work with
// either, before, during and after the probe.
TEST(Socks5, PipeliningOnlyOnceTheProxyProvesIt) {
  struct Case {
    const char* name;
    base::Result<std::unique_ptr<testpeers::SocksServer>> (*start)();
    bool proven;
  } cases[] = {{"microsocks", testpeers::StartMicrosocks, false}, {"dante", testpeers::StartDante, true}};
  testpeers::EchoServer echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.tcp_port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = tc.start();
    if (!srv.ok()) {
      std::printf("%s not available: %s\n", tc.name, srv.error().Message().c_str());
      continue;
    }
    auto d = NewDialer((*srv)->Addr());
    ASSERT_TRUE(d.ok());
    (*d)->PipelineWhenProven();
    asio::io_context io;
    auto until = std::chrono::steady_clock::now() + Dialer::kProbeLimit + std::chrono::milliseconds(500);
    int dials = 0, afterProof = 0;
    while (std::chrono::steady_clock::now() < until && afterProof < 3) {
      if ((*d)->Pipelining()) afterProof++;
      auto c = netconn::RunSync(io, (*d)->DialContext({}, "tcp", target));
      ASSERT_TRUE(c.ok()) << "dial " << dials << ": " << c.error().Message();
      ASSERT_TRUE(netconn::RunSync(io, (*c)->Write(Bytes("ping"))).ok());
      std::vector<uint8_t> buf(4);
      ASSERT_TRUE(netconn::RunSync(io, netconn::ReadFull(**c, buf)).ok()) << "dial " << dials;
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");
      (void)(*c)->Close();
      dials++;
      // The probe runs on this loop: give it a turn between dials.
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ((*d)->Pipelining(), tc.proven) << "after " << dials << " dials";
  }
}

TEST(Socks5, ContextBoundsTheHandshake) {
  // A proxy that accepts and never answers: the dial ends with the context.
  asio::io_context io;
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  auto d = NewDialer("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  for (const char* network : {"tcp", "udp"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    auto r = netconn::RunSync(io, (*d)->DialContext(ctx, network, "192.0.2.4:80"));
    cancel({});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  }
  // A context without a deadline still gets an answer: the handshake has a limit of its own.
  Dialer limited("127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                 std::make_shared<netconn::NetDialer>(std::chrono::seconds(1)),
                 std::chrono::milliseconds(100));
  for (const char* network : {"tcp", "udp"}) {
    auto r = netconn::RunSync(io, limited.DialContext(base::Context::Background(), network, "192.0.2.4:80"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  }
}

TEST(Socks5, UDPAssociateThroughDante) {
  auto dante = testpeers::StartDante();
  if (!dante.ok()) QV_RIG_UNAVAILABLE(dante.error().Message());
  testpeers::EchoServer echo;
  auto d = NewDialer((*dante)->Addr());
  asio::io_context io;
  auto c = netconn::RunSync(io, (*d)->DialContext({}, "udp", "127.0.0.1:" + std::to_string(echo.udp_port())));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto& conn = **c;
  using namespace boost::asio::experimental::awaitable_operators;
  // UDP may drop a datagram; send a few times, each read bounded.
  std::string got;
  for (int i = 0; i < 5 && got.empty(); i++) {
    ASSERT_TRUE(netconn::RunSync(io, conn.Write(Bytes("ping over udp"))).ok());
    auto r = netconn::RunSync(io, [&]() -> asio::awaitable<base::Result<std::string>> {
      asio::steady_timer t(io, std::chrono::milliseconds(500));
      std::vector<uint8_t> buf(256);
      auto v = co_await (conn.Read(buf) || t.async_wait(use_tuple));
      if (v.index() == 1) co_return base::New("timed out");
      auto& rr = std::get<0>(v);
      if (!rr.ok()) co_return rr.error();
      co_return std::string(buf.begin(), buf.begin() + *rr);
    }());
    if (r.ok()) got = *r;
  }
  EXPECT_EQ(got, "ping over udp");
  EXPECT_TRUE(conn.Close().ok());
}

}  // namespace
}  // namespace qv::socks5
