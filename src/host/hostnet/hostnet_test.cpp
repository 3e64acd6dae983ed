#include "host/hostnet/hostnet.h"
#include "host/hostnet/hostnet_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "outbound/netconn/neterr.h"
#include "platform/iphlp/iphlp.h"
#include "platform/syserr/syserr.h"

namespace qv::hostnet {
namespace {

namespace iphlp = platform::iphlp;

class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qv-hostnet-XXXXXX";
    root_ = mkdtemp(t);
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    internal::ResetCGNATCache();
  }
  void TearDown() override {
    std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("QV_PLATFORM_ROOT");
  }
  void SeedFixture() {
    auto m = iphlp::LoadMachineFile(std::string(std::getenv("QV_SOURCE_DIR")) +
                                    "/tests/fixtures/iphlp/home_pc.json");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(iphlp::Seed(*m));
  }
  void SeedText(const char* json) {
    auto m = iphlp::ParseMachine(json);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(iphlp::Seed(*m));
  }
  std::string root_;
};

TEST_F(Machine, PhysicalDefaultRouteBySummedMetricsWhileTheTunHoldsTheHalves) {
  // Ethernet: interface 25 + route 0; Wi-Fi: 5 + 10. The TUN's /1 halves and its on-link default do not
  // count.
  SeedFixture();
  auto dr = PhysicalDefaultRouteLUID();
  ASSERT_TRUE(dr.ok()) << dr.error().Message();
  EXPECT_EQ(dr->Gateway.String(), "10.0.0.1");
  EXPECT_EQ(dr->LUID, iphlp::MakeLuid(iphlp::kIfTypeIeee80211, 12));
  auto named = PhysicalDefaultRoute(base::Context::Background());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->Gateway, "10.0.0.1");
  EXPECT_EQ(named->Interface, "Wi-Fi");
}

TEST_F(Machine, EqualCostsKeepTableOrderAndUnreadableMetricsCountZero) {
  // A has interface metric 10 but no readable IPv4 metric when "ipv4" is false: its routes
  // then cost their own metric alone.
  struct Case {
    const char* what;
    const char* aIPv4;
    int aMetric, bMetric;
    bool bFirst;
    const char* want;
  } cases[] = {
      {"equal costs, A first", "true", 0, 5, false, "192.0.2.1"},
      {"equal costs, B first", "true", 0, 5, true, "192.0.2.2"},
      {"unreadable counts zero, not 10", "false", 7, 5, false, "192.0.2.1"},
      {"unreadable counts zero, not 10 (B first)", "false", 7, 5, true, "192.0.2.1"},
      {"unreadable and equal, A first", "false", 10, 5, false, "192.0.2.1"},
      {"unreadable and equal, B first", "false", 10, 5, true, "192.0.2.2"},
  };
  for (const auto& c : cases) {
    std::string a = base::Sprintf(
        R"({"prefix":"0.0.0.0/0","next_hop":"192.0.2.1","interface":"A","metric":%d})", c.aMetric);
    std::string b = base::Sprintf(
        R"({"prefix":"0.0.0.0/0","next_hop":"192.0.2.2","interface":"B","metric":%d})", c.bMetric);
    SeedText(base::Sprintf(R"({"interfaces":[{"alias":"A","index":1,"metric_v4":10,"ipv4":%s},
                                             {"alias":"B","index":2,"metric_v4":5}],
                               "routes":[%s,%s]})",
                           c.aIPv4, c.bFirst ? b : a, c.bFirst ? a : b)
                 .c_str());
    auto dr = PhysicalDefaultRouteLUID();
    ASSERT_TRUE(dr.ok()) << c.what << ": " << dr.error().Message();
    EXPECT_EQ(dr->Gateway.String(), c.want) << c.what;
  }
}

TEST_F(Machine, NoGatewayMeansNoPhysicalDefaultRoute) {
  SeedText(R"({"interfaces":[{"alias":"qv","index":31,"type":53},{"alias":"ppp","index":4,"type":23}],
               "routes":[{"prefix":"0.0.0.0/0","next_hop":"0.0.0.0","interface":"qv"},
                         {"prefix":"0.0.0.0/0","interface":"ppp","metric":3},
                         {"prefix":"10.0.0.0/8","next_hop":"10.0.0.1","interface":"ppp"}]})");
  auto dr = PhysicalDefaultRouteLUID();
  ASSERT_FALSE(dr.ok());
  EXPECT_EQ(dr.error().Message(), "no physical default route (0.0.0.0/0) was found");
  EXPECT_EQ(PhysicalDefaultRoute(base::Context::Background()).error().Message(),
            "no physical default route (0.0.0.0/0) was found");
}

TEST_F(Machine, PhysicalIPv6DefaultRouteIsChosenLikeTheIPv4One) {
  // The TUN's on-link ::/0 and the IPv4 default never count; the IPv6 metrics decide.
  SeedText(R"({"interfaces":[{"alias":"A","index":1,"metric_v4":1,"metric_v6":30},
                             {"alias":"B","index":2,"metric_v4":50,"metric_v6":5},
                             {"alias":"qv","index":31,"type":53}],
               "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.0.2.1","interface":"A"},
                         {"prefix":"::/0","next_hop":"::","interface":"qv"},
                         {"prefix":"::/0","next_hop":"fe80::1","interface":"A","metric":0},
                         {"prefix":"::/0","next_hop":"fe80::2","interface":"B","metric":10}]})");
  auto v6 = PhysicalDefaultRouteV6LUID();
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  ASSERT_TRUE(v6->has_value());
  EXPECT_EQ((*v6)->Gateway.String(), "fe80::2");
  EXPECT_EQ((*v6)->LUID, iphlp::MakeLuid(iphlp::kIfTypeEthernet, 2));

  SeedFixture();  // link-local IPv6 addresses, but no IPv6 default route
  v6 = PhysicalDefaultRouteV6LUID();
  ASSERT_TRUE(v6.ok());
  EXPECT_FALSE(v6->has_value());
}

TEST_F(Machine, LookupRouteNamesTheInterfaceOrSaysNoRoute) {
  SeedFixture();
  auto ctx = base::Context::Background();
  EXPECT_EQ(LookupRoute(ctx, "192.168.1.40", false)->Interface, "Ethernet");
  EXPECT_EQ(LookupRoute(ctx, "8.8.8.8", false)->Interface, "qv");
  auto none = LookupRoute(ctx, "2001:db8::1", true);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNoRouteToDestination));
  EXPECT_FALSE(LookupRoute(ctx, "not-an-ip", false).ok());
  EXPECT_FALSE(base::Is(LookupRoute(ctx, "not-an-ip", false).error(), ErrNoRouteToDestination));
}

TEST(ShouldBind, PublicUnicastOnly) {
  struct Case {
    const char* addr;
    bool bind;
  } cases[] = {
      {"203.0.113.10:443", true},
      {"10.1.2.3:80", false},
      {"192.168.1.1", false},
      {"[fe80::1%eth0]:53", false},
      {"::1", false},
      {"100.64.0.1:53", false},
      {"169.254.1.1", false},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"224.0.0.251:5353", false},
      {"name.example:443", false},
      {"[::ffff:203.0.113.7]:53", true},
      {"[2001:db8::1]", false},
      {"2001:4860::8888", true},
      {"[2001:4860::8888]:443", true},
      {"127.0.0.1:1080", false},
      {"172.31.255.255", false},
      {"ff02::fb", false},
      {"fd00::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldBindToDevice(c.addr), c.bind) << c.addr;
}

TEST(ShouldBind, SingleTableSendsCGNATOutOnlyWithoutAnOverlay) {
  auto held = [] { return true; };
  auto not_held = [] { return false; };
  EXPECT_TRUE(SingleTableShouldBind("100.101.102.103:443", not_held));
  EXPECT_FALSE(SingleTableShouldBind("100.101.102.103:443", held));
  EXPECT_FALSE(SingleTableShouldBind("10.0.0.1:80", not_held));
  EXPECT_FALSE(SingleTableShouldBind("10.0.0.1:80", held));
  EXPECT_TRUE(SingleTableShouldBind("203.0.113.10:443", held));
  EXPECT_FALSE(SingleTableShouldBind("name.example:443", not_held));
}

TEST_F(Machine, CGNATHeldByTheOverlayInterface) {
  SeedFixture();
  EXPECT_TRUE(CGNATHeldByAnInterface());
  auto ifs = iphlp::GetAdaptersAddresses();
  for (const auto& i : *ifs) {
    if (i.alias == "Tailscale") {
      ASSERT_FALSE(iphlp::RemoveInterface(i.luid));
    }
  }
  EXPECT_TRUE(CGNATHeldByAnInterface());  // the answer is kept for a while
  internal::ResetCGNATCache();
  EXPECT_FALSE(CGNATHeldByAnInterface());

  EXPECT_TRUE(cgnatAmong({"garbage", "192.168.1.2/24", "100.101.1.2/32"}));
  EXPECT_TRUE(cgnatAmong({"::ffff:100.64.0.9/128"}));
  EXPECT_FALSE(cgnatAmong({"100.128.0.1/32", "fd7a:115c:a1e0::1/128"}));
  EXPECT_FALSE(cgnatAmong({}));
}

TEST(DialFailure, NeverLeftTheMachine) {
  using platform::ErrnoError;
  using platform::WinError;
  EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(
      base::Errorf("dial tcp 1.2.3.4:443: %w", WinError(platform::kWSAENETUNREACH))));
  EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(WinError(platform::kWSAEHOSTUNREACH)));
  EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(WinError(platform::kWSAEACCES)));
  EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(WinError(platform::kWSAEADDRNOTAVAIL)));
  for (int e : {ENETUNREACH, EHOSTUNREACH, EACCES, EADDRNOTAVAIL}) {
    EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(base::Wrap(ErrnoError(e, "connect"), "dial"))) << e;
    // As the system's own dialer reports it.
    EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(
        base::Errorf("diagnosis: %w", netconn::OpErr("dial", "tcp", "203.0.113.5:443", base::ErrnoError(e)))))
        << e;
  }
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(
      netconn::OpErr("dial", "tcp", "203.0.113.5:443", base::ErrnoError(ECONNREFUSED))));
  // Joined errors: any cause counts.
  EXPECT_TRUE(
      DialFailedBeforeLeavingThisMachine(base::Join(ErrnoError(ECONNREFUSED), ErrnoError(ENETUNREACH))));
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(ErrnoError(ECONNREFUSED, "connect")));
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(WinError(10061)));
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(base::New("network is unreachable")));
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine({}));
}

TEST(Blocking, QuartersAreFreshListsEveryCall) {
  auto [v4, v6] = Blocking();
  EXPECT_EQ(v4, (std::vector<std::string>{"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"::/2", "4000::/2", "8000::/2", "c000::/2"}));
  v4[0] = "changed";
  v6.clear();
  EXPECT_EQ(Blocking().first[0], "0.0.0.0/2");
  EXPECT_EQ(Blocking().second.size(), 4u);
  EXPECT_EQ(PhysicalInterfaceDialer().Message(),
            "probing directly from the physical network interface is only available on macOS");
}

TEST(PrivateSet, ListsInOrderAndMembership) {
  ASSERT_EQ(PrivatePrefixes().size(), 10u);
  EXPECT_EQ(PrivatePrefixes()[0].String(), "10.0.0.0/8");
  EXPECT_EQ(PrivatePrefixes()[6].String(), "::1/128");
  EXPECT_TRUE(IsPrivate(*base::IPAddr::Parse("100.127.255.255")));
  EXPECT_FALSE(IsPrivate(*base::IPAddr::Parse("100.128.0.0")));
  EXPECT_FALSE(IsPrivate(*base::IPAddr::Parse("::ffff:10.0.0.1")));  // judged only once unmapped
}

}  // namespace
}  // namespace qv::hostnet
