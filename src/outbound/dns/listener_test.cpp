#include "outbound/dns/listener.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "outbound/dns/dns_test_util.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::dns {
namespace {

using namespace testutil;

// A blocking UDP client on loopback.
struct Client {
  int fd;
  Client() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { close(fd); }
  void Send(const std::string& to, const Bytes& q) {
    auto hp = *base::SplitHostPort(to);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.second)));
    inet_pton(AF_INET, hp.first.c_str(), &a.sin_addr);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and who sent it; nullopt after waitMs.
  std::optional<std::pair<Bytes, std::string>> Recv(int waitMs) {
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return std::nullopt;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return std::make_pair(Bytes(buf, buf + n), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
  }
};

struct ListenerTest : ::testing::Test {
  Loop loop;
  std::shared_ptr<Server> srv = std::make_shared<Server>(FakePoolOf(NewPool()));
};

TEST_F(ListenerTest, AnswersFromItsOwnAddressAndKeepsServingAfterGarbage) {
  auto l = ListenUDP(loop.io().get_executor(), "127.0.0.1:0", srv);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  Client c;
  c.Send((*l)->LocalAddr(), Bytes{0xde, 0xad});
  c.Send((*l)->LocalAddr(), Query("example.com", 1, 1, true, 77));
  auto got = c.Recv(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, (*l)->LocalAddr());
  auto a = Parse(got->first);
  EXPECT_EQ(a.id, 77);
  EXPECT_EQ(a.a.size(), 1u);
  EXPECT_FALSE(c.Recv(100));  // the garbage got nothing
  (*l)->Close();
}

TEST_F(ListenerTest, ASlowForwardDoesNotHoldBackLaterQueries) {
  FakeUpstream slow({"10.0.0.1"}, "", 800);
  srv->SetSplit({{std::make_shared<route::DomainSet>(route::NewDomainSet({"slow.example"})), {slow.Addr()}}},
                NewUDPForwarder(std::make_shared<netconn::NetDialer>()), nullptr);
  auto l = ListenUDP(loop.io().get_executor(), "127.0.0.1:0", srv);
  ASSERT_TRUE(l.ok());
  Client c;
  c.Send((*l)->LocalAddr(), Query("a.slow.example", 1, 1, true, 1));
  c.Send((*l)->LocalAddr(), Query("fast.example", 1, 1, true, 2));
  auto first = c.Recv(2000);
  ASSERT_TRUE(first);
  EXPECT_EQ(Parse(first->first).id, 2);
  auto second = c.Recv(5000);
  ASSERT_TRUE(second);
  EXPECT_EQ(Parse(second->first).id, 1);
  (*l)->Close();
}

TEST_F(ListenerTest, WorkInFlightIsBoundedAndDropsAreCounted) {
  FakeUpstream silent({}, "", 0, true);
  srv->SetSplit(
      {{std::make_shared<route::DomainSet>(route::NewDomainSet({"stuck.example"})), {silent.Addr()}}},
      NewUDPForwarder(std::make_shared<netconn::NetDialer>()), nullptr);
  auto l = ListenUDP(loop.io().get_executor(), "127.0.0.1:0", srv, 2);
  ASSERT_TRUE(l.ok());
  Client c;
  for (int i = 0; i < 5; ++i) c.Send((*l)->LocalAddr(), Query("x.stuck.example", 1, 1, true, i));
  for (int i = 0; i < 500 && (*l)->Dropped() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*l)->Dropped(), 3u);
  // The two in flight end as server failures after the group's 2 s; then queries are served again.
  int servfails = 0;
  for (int i = 0; i < 2; ++i)
    if (auto g = c.Recv(5000)) servfails += Parse(g->first).rcode() == 2;
  EXPECT_EQ(servfails, 2);
  c.Send((*l)->LocalAddr(), Query("ok.example", 1));
  auto g = c.Recv(2000);
  ASSERT_TRUE(g);
  EXPECT_EQ(Parse(g->first).a.size(), 1u);
  (*l)->Close();
}

TEST_F(ListenerTest, CloseEndsServingWithoutALogLine) {
  base::LogCaptureStart();
  auto l = ListenUDP(loop.io().get_executor(), "127.0.0.1:0", srv);
  ASSERT_TRUE(l.ok());
  auto addr = (*l)->LocalAddr();
  (*l)->Close();
  // Closed once its port can be bound again.
  auto hp = *base::SplitHostPort(addr);
  bool freed = false;
  for (int i = 0; i < 500 && !freed; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.second)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    freed = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(freed);
  Client c;
  c.Send(addr, Query("example.com", 1));
  EXPECT_FALSE(c.Recv(200));
  EXPECT_EQ(base::LogCaptureTake(), "");
}

TEST_F(ListenerTest, BadAddressesFail) {
  for (std::string a : {"nonsense", "127.0.0.1:99999", "not-an-ip:53"}) {
    auto l = ListenUDP(loop.io().get_executor(), a, srv);
    ASSERT_FALSE(l.ok()) << a;
    EXPECT_TRUE(l.error().Message().starts_with("监听 DNS " + a + ": ")) << l.error().Message();
  }
}

TEST(Forwarder, ContextEndsTheWait) {
  Loop loop;
  FakeUpstream silent({}, "", 0, true);
  auto fwd = NewUDPForwarder(std::make_shared<netconn::NetDialer>());
  // A deadline earlier than the forwarder's own 5 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = loop.Run(fwd->Forward(ctx, silent.Addr(), Query("a.example", 1)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("读应答: ")) << r.error().Message();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(4000));  // not the forwarder's own 5 s
  // Cancelling ends the wait at once.
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c({});
  });
  r = loop.Run(fwd->Forward(ctx2, silent.Addr(), Query("a.example", 1)));
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("读应答: ")) << r.error().Message();
  // The read ended by the closed connection, not by the forwarder's 5 s timer.
  EXPECT_NE(r.error().Message(), "读应答: i/o timeout");
  // A dial failure names the server.
  r = loop.Run(fwd->Forward(base::Context::Background(), "nohost:53", Query("a.example", 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("拨内网 DNS nohost:53: ")) << r.error().Message();
}

}  // namespace
}  // namespace qv::dns
