/*
 * Exercises the adapter and the dialer against a simulated machine described in JSON. The fixture
 * points the platform layer at a temporary root, seeds interfaces and routes, and installs an
 * observer that collects each interface choice made on a socket. Pin runs a hook on a fresh socket
 * and reduces what was collected to one index and level, which the dialer tests compare with the
 * seeded routes.
 */
#include "core/winplat/winplat.h"
#include "core/winplat/winplat_internal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "host/hostnet/hostnet.h"
#include "platform/iphlp/iphlp.h"
#include "platform/winsock/winsock.h"

namespace qv::winplat {
namespace {

namespace iphlp = platform::iphlp;
namespace ws = platform::winsock;

class WinPlat : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char t[] = "/tmp/qv-winplat-XXXXXX";
    root_ = mkdtemp(t);
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    Seed(false);
    ws::internal::SetObserverForTest([this](const ws::Choice& c) {
      std::lock_guard lk(mu_);
      choices_.push_back(c);
    });
  }
  void TearDown() override {
    // The observer captures this fixture by pointer, so it is taken out before the fixture is
    // destroyed.
    ws::internal::SetObserverForTest({});
    std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("QV_PLATFORM_ROOT");
  }
  // Ethernet (index 7, metric 25) beats Wi-Fi (index 12, metric 50) for IPv4, as both routes have
  // metric 0. Only Wi-Fi has an IPv6 default route, so IPv6 gives 12. With cgnatHeld a further
  // interface holds 100.101.102.103.
  void Seed(bool cgnatHeld) {
    std::string extra =
        cgnatHeld ? R"(,{"alias":"Tailscale","index":19,"type":53,"addresses":["100.101.102.103/32"]})" : "";
    auto m = iphlp::ParseMachine(std::string(R"({"interfaces":[
        {"alias":"Ethernet","index":7,"type":6,"metric_v4":25,"addresses":["192.168.1.10/24","2001:db8:1::10/64"]},
        {"alias":"Wi-Fi","index":12,"type":71,"metric_v4":50,"addresses":["10.0.0.23/24"]})") +
                                 extra + R"(],
      "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet","metric":0},
                {"prefix":"0.0.0.0/0","next_hop":"10.0.0.1","interface":"Wi-Fi","metric":0},
                {"prefix":"::/0","next_hop":"fe80::1","interface":"Wi-Fi","metric":0}]})");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(iphlp::Seed(*m));
    // Without this reset, an answer cached under the previous seed could outlive the change of
    // interfaces.
    hostnet::internal::ResetCGNATCache();
  }
  // What the hook did for one destination: the index it pinned (0: none) and the level.
  std::pair<uint32_t, ws::Level> Pin(const netconn::SocketControl& hook, const std::string& dest) {
    {
      // The lock is confined to this block because the observer takes the same mutex while the
      // hook runs; holding it across the call would deadlock.
      std::lock_guard lk(mu_);
      choices_.clear();
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(hook(fd, false, dest)) << dest;
    close(fd);
    std::lock_guard lk(mu_);
    // The level is only a filler here, so callers look at the index before they compare levels.
    if (choices_.empty()) return {0, ws::Level::kIP};
    EXPECT_EQ(choices_.size(), 1u);
    EXPECT_EQ(choices_[0].Device, "");  // no such device here: recorded, not bound
    return {choices_[0].Index, choices_[0].Level};
  }
  std::string root_;
  std::mutex mu_;  // guards choices_
  std::vector<ws::Choice> choices_;
};

TEST(UnicastIf, V4ValueIsTheIndexInNetworkByteOrder) {
  uint32_t v = unicastIfV4Value(7);
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  // Comparing bytes in memory, not the number, keeps the expectation the same on hosts of either
  // byte order.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0, 0, 0, 7}));
  EXPECT_TRUE(addrIsV6("2001:db8::1"));
  EXPECT_FALSE(addrIsV6("::ffff:1.2.3.4"));
  EXPECT_FALSE(addrIsV6("1.2.3.4"));
  EXPECT_FALSE(addrIsV6("not an address"));
}

TEST_F(WinPlat, DirectDialerPinsPublicDestinationsToTheBestInterfaces) {
  auto d = DirectDialer();
  EXPECT_EQ(d->Timeout(), std::chrono::seconds(10));
  ASSERT_TRUE(d->Control());
  struct Case {
    std::string dest;
    uint32_t index;
    ws::Level level;
  } cases[] = {
      {"203.0.113.5:443", 7, ws::Level::kIP},       // Ethernet: the lower metric
      {"[2001:db8::1]:443", 12, ws::Level::kIPv6},  // the only IPv6 default
      {"[::ffff:203.0.113.5]:443", 7, ws::Level::kIP},
      {"192.168.1.5:80", 0, ws::Level::kIP},  // private: follows the routes
      {"127.0.0.1:80", 0, ws::Level::kIP},
      {"100.64.1.2:80", 7, ws::Level::kIP},  // CGNAT, no interface holds one
  };
  for (const auto& c : cases) {
    auto [index, level] = Pin(d->Control(), c.dest);
    EXPECT_EQ(index, c.index) << c.dest;
    if (index) {
      EXPECT_EQ(level, c.level) << c.dest;
    }
  }
  Seed(true);
  EXPECT_EQ(Pin(d->Control(), "100.64.1.2:80").first, 0u);
  EXPECT_EQ(Pin(d->Control(), "203.0.113.5:443").first, 7u);  // fixed when the dialer was built
}

TEST_F(WinPlat, ADialerWithoutBestInterfacesLeavesSocketsAlone) {
  // A machine with no interfaces or routes makes both lookups give 0, so the hook returns without
  // touching the socket.
  ASSERT_FALSE(iphlp::Seed(iphlp::Machine{}));
  auto d = DirectDialer();
  EXPECT_EQ(Pin(d->Control(), "203.0.113.5:443").first, 0u);
  EXPECT_EQ(Pin(d->Control(), "[2001:db8::1]:443").first, 0u);
}

TEST_F(WinPlat, UnknownInterfaceIndexFailsTheDial) {
  // No seeded interface has index 99. The hook must hand the error back instead of letting the
  // connection go out unpinned.
  auto hook = unicastInterfaceHook(99, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto err = hook(fd, false, "203.0.113.5:443");
  close(fd);
  EXPECT_TRUE(err);
}

TEST_F(WinPlat, OpenTUNNamesTheAdapterAndRemovesItOnClose) {
  auto t = OpenTUN("", "198.51.100.1/30", 1400);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Handle.Name, "qv0");
  EXPECT_EQ(t->Handle.Addr, "198.51.100.1/30");
  EXPECT_EQ(t->Handle.MTU, 1400u);
  ASSERT_NE(t->Handle.LUID, 0u);
  EXPECT_EQ(t->Link->MTU(), 1400u);
  auto ifc = iphlp::GetIfEntry2(t->Handle.LUID);
  ASSERT_TRUE(ifc.ok());
  EXPECT_EQ(ifc->alias, "qv0");
  t->Close();
  // The handle in t is plain data and outlives Close, so its LUID can still be used to show that
  // the adapter is gone.
  EXPECT_FALSE(iphlp::GetIfEntry2(t->Handle.LUID).ok());
}

}  // namespace
}  // namespace qv::winplat
