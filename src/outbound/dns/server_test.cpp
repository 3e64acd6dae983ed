#include "outbound/dns/server.h"

#include <gtest/gtest.h>

#include "outbound/dns/dns_test_util.h"
#include "outbound/dns/listener.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::dns {
namespace {

using namespace testutil;

struct ServerTest : ::testing::Test {
  Loop loop;
  std::shared_ptr<FakePool> pool = FakePoolOf(NewPool());
  std::shared_ptr<splitdns::Set> learned = std::make_shared<splitdns::Set>();
  std::shared_ptr<DirectSet> direct = DirectSetOf(learned);
  Server srv{pool};

  // Whether the split-direct set holds each of the addresses.
  void ExpectLearned(std::initializer_list<const char*> in, std::initializer_list<const char*> out = {}) {
    for (const char* a : in) EXPECT_TRUE(learned->Contains(*base::IPAddr::Parse(a))) << a;
    for (const char* a : out) EXPECT_FALSE(learned->Contains(*base::IPAddr::Parse(a))) << a;
  }

  Answer Ask(const std::string& name, uint16_t qtype, uint16_t qclass = 1, bool rd = true) {
    auto r = loop.Run(srv.Respond(Query(name, qtype, qclass, rd)));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? Parse(*r) : Answer{};
  }
  void Split(std::vector<std::string> domains, std::vector<std::string> servers) {
    std::vector<SplitRoute> routes{
        {std::make_shared<route::DomainSet>(route::NewDomainSet(domains)), std::move(servers)}};
    srv.SetSplit(std::move(routes), NewUDPForwarder(std::make_shared<netconn::NetDialer>()), direct);
  }
};

TEST_F(ServerTest, FakeAnswerKeepsTheAddressAndTTLOne) {
  auto a = Ask("Example.COM.", 1);
  EXPECT_EQ(a.id, 0x1234);
  EXPECT_TRUE(a.qr());
  EXPECT_EQ(a.rcode(), 0);
  EXPECT_EQ(a.qd, 1);
  ASSERT_EQ(a.a.size(), 1u);
  EXPECT_EQ(a.ttl[0], 1u);
  EXPECT_EQ(a.ns + a.ar, 0);
  auto b = Ask("example.com", 1);
  EXPECT_EQ(b.a, a.a);
  EXPECT_NE(Ask("other.com", 1).a, a.a);
}

TEST_F(ServerTest, EmptyAnswersWithNoError) {
  srv.SetStaticA({{"static.lan", {"10.1.2.3", "2001:db8::1"}}, {"v6only.lan", {"2001:db8::2"}}}, nullptr);
  Split({"corp.example"}, {"127.0.0.1:9"});
  struct Case {
    std::string name;
    uint16_t type, cls;
  } cases[] = {
      {"example.com", 28, 1},     // AAAA of a plain name
      {"static.lan", 28, 1},      // AAAA of a static name
      {"x.corp.example", 28, 1},  // AAAA of a split name is not forwarded
      {"v6only.lan", 1, 1},       // a static name with only IPv6 entries
      {"example.com", 1, 3},      // A in class CH
      {"example.com", 15, 1},     // MX of a plain name
      {"localhost", 28, 1},
  };
  for (const auto& c : cases) {
    auto a = Ask(c.name, c.type, c.cls);
    EXPECT_EQ(a.rcode(), 0) << c.name;
    EXPECT_EQ(a.an, 0) << c.name << " " << c.type;
    EXPECT_EQ(a.qd, 1);
  }
}

TEST_F(ServerTest, StaticAndLocalhostAnswers) {
  srv.SetStaticA({{" Static.LAN. ", {"10.1.2.3", "2001:db8::1", "::ffff:10.9.9.9", "bogus"}},
                  {"localhost.mine", {"10.0.0.7"}}},
                 direct);
  auto a = Ask("static.lan", 1);
  EXPECT_EQ(a.a, (std::vector<std::string>{"10.1.2.3", "10.9.9.9"}));
  EXPECT_EQ(a.ttl[0], 1u);
  ExpectLearned({"10.1.2.3", "2001:db8::1", "10.9.9.9", "10.0.0.7"}, {"::ffff:10.9.9.9"});
  for (std::string n : {"localhost", "foo.localhost", "localhost.example"})
    EXPECT_EQ(Ask(n, 1).a, std::vector<std::string>{"127.0.0.1"}) << n;
  EXPECT_EQ(Ask("localhost.mine", 1).a, std::vector<std::string>{"10.0.0.7"});  // static first
  // Replacing the table drops the old entries.
  srv.SetStaticA({}, nullptr);
  EXPECT_NE(Ask("static.lan", 1).a, (std::vector<std::string>{"10.1.2.3", "10.9.9.9"}));
}

TEST_F(ServerTest, HeaderCopiesRDAndSetsRA) {
  auto a = Ask("example.com", 1, 1, false);
  EXPECT_FALSE(a.rd());
  EXPECT_TRUE(a.ra());
  auto b = Ask("example.com", 1, 1, true);
  EXPECT_TRUE(b.rd());
}

TEST_F(ServerTest, BadQueriesGetNoAnswer) {
  auto r = loop.Run(srv.Respond(Bytes{1, 2, 3}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("解析 DNS 查询: ")) << r.error().Message();
  Bytes noQuestion = Query("a.b", 1);
  noQuestion[5] = 0;
  r = loop.Run(srv.Respond(noQuestion));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("DNS 查询无 question: ")) << r.error().Message();
  Bytes cut = Query("abc.example", 1);
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(loop.Run(srv.Respond(cut)).ok());
}

TEST_F(ServerTest, SplitForwardsAndLearnsAnswerAddressesOnly) {
  FakeUpstream up({"10.20.0.5", "10.20.0.6"}, "10.20.0.99");
  Split({"corp.example"}, {up.Addr()});
  auto q = Query("git.corp.example", 15);
  auto r = loop.Run(srv.Respond(q));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, UpstreamAnswer(q, {"10.20.0.5", "10.20.0.6"}, "10.20.0.99"));  // unchanged
  ExpectLearned({"10.20.0.5", "10.20.0.6"}, {"10.20.0.99"});
  EXPECT_EQ(Ask("corp.example", 1).a, (std::vector<std::string>{"10.20.0.5", "10.20.0.6"}));
  EXPECT_EQ(up.Queries(), 2);
}

TEST_F(ServerTest, SplitGroupTakesTheFirstAnswerAndFailsAfterTwoSeconds) {
  FakeUpstream silent({}, "", 0, true);
  FakeUpstream slow({"10.30.0.1"}, "", 100);
  Split({"corp.example"}, {silent.Addr(), slow.Addr()});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("a.corp.example", 1).a, std::vector<std::string>{"10.30.0.1"});
  // Well before the group's 2 s end: the silent server was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));

  FakeUpstream silent2({}, "", 0, true);
  Split({"corp.example"}, {silent.Addr(), silent2.Addr()});
  start = std::chrono::steady_clock::now();
  auto a = Ask("b.corp.example", 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.rcode(), 2);
  EXPECT_EQ(a.an, 0);
  EXPECT_EQ(a.qd, 1);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // The group's 2 s, not the forwarder's 5 s. The two answer alike, so only the time tells them
  // apart; under the sanitizers on a loaded machine the 2.5 s between them is not enough room.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, std::chrono::milliseconds(4500));
#endif
}

TEST_F(ServerTest, SplitWithoutServersOrForwarderFails) {
  Split({"corp.example"}, {});
  EXPECT_EQ(Ask("a.corp.example", 1).rcode(), 2);
  srv.SetSplit(
      {{std::make_shared<route::DomainSet>(route::NewDomainSet({"corp.example"})), {"127.0.0.1:53"}}},
      nullptr, nullptr);
  EXPECT_EQ(Ask("a.corp.example", 1).rcode(), 2);
  EXPECT_EQ(Ask("corp.example.org", 1).a.size(), 1u);  // not under the route: fake answer
}

TEST_F(ServerTest, FakeipFilterForwardsToItsResolver) {
  FakeUpstream up({"1.2.3.4"}, "");
  srv.SetFakeipFilter({"real.example"}, up.Addr(), NewUDPForwarder(std::make_shared<netconn::NetDialer>()),
                      direct);
  EXPECT_EQ(Ask("www.real.example", 1).a, std::vector<std::string>{"1.2.3.4"});
  ExpectLearned({"1.2.3.4"});
  EXPECT_EQ(Ask("www.real.example", 28).an, 0);  // AAAA stays empty
  EXPECT_EQ(up.Queries(), 1);
  // A filter without a server falls through to the fake answer.
  Server other(pool);
  other.SetFakeipFilter({"real.example"}, "", nullptr, nullptr);
  auto r = loop.Run(other.Respond(Query("www.real.example", 1)));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(Parse(*r).a.at(0).starts_with("198.18."));
}

}  // namespace
}  // namespace qv::dns
