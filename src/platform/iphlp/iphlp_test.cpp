#include "platform/iphlp/iphlp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::iphlp {
namespace {

base::IPAddr IP(const char* s) {
  return *base::IPAddr::Parse(s);
}

class Iphlp : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qv-iphlp-XXXXXX";
    root_ = mkdtemp(t);
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    auto m =
        LoadMachineFile(std::string(std::getenv("QV_SOURCE_DIR")) + "/tests/fixtures/iphlp/home_pc.json");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(Seed(*m));
  }
  void TearDown() override {
    std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("QV_PLATFORM_ROOT");
  }
  Interface ByAlias(const std::string& alias) {
    auto ifs = GetAdaptersAddresses();
    for (const auto& i : *ifs)
      if (i.alias == alias) return i;
    ADD_FAILURE() << "no " << alias;
    return {};
  }
  std::string root_;
};

TEST_F(Iphlp, AFamilyAnInterfaceLacksHasNoMetric) {
  auto m = ParseMachine(R"({"interfaces":[{"alias":"v4only","index":3,"metric_v4":7,"ipv6":false}]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_FALSE(Seed(*m));  // through the state file: the missing family is kept there too
  const Luid luid = MakeLuid(kIfTypeEthernet, 3);
  EXPECT_EQ(*GetIpInterfaceMetric(luid, Family::kIPv4), 7u);
  EXPECT_EQ(WinCodeOf(GetIpInterfaceMetric(luid, Family::kIPv6).error()), kErrorNotFound);
}

// The interface table's flags and counters; a description without the flags (an older state
// file) counts the physical types as hardware.
TEST_F(Iphlp, InterfaceTableWithCounters) {
  auto m = ParseMachine(R"({"interfaces":[{"alias":"Ethernet","index":3,"description":"Intel"},
      {"alias":"wg","index":4,"type":131},
      {"alias":"filter","index":5,"hardware":true,"filter":true,"in_octets":5,"out_octets":6}]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_FALSE(Seed(*m));
  ASSERT_FALSE(SetInterfaceCounters(MakeLuid(kIfTypeEthernet, 3), 1000, 2000));
  EXPECT_EQ(WinCodeOf(SetInterfaceCounters(42, 1, 1)), kErrorNotFound);
  auto rows = GetIfTable2Ex();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE((*rows)[0].hardware);
  EXPECT_FALSE((*rows)[0].filter);
  EXPECT_EQ((*rows)[0].in_octets, 1000u);
  EXPECT_EQ((*rows)[0].out_octets, 2000u);
  EXPECT_EQ((*rows)[0].description, "Intel");
  EXPECT_FALSE((*rows)[1].hardware);
  EXPECT_TRUE((*rows)[2].filter);
  EXPECT_EQ((*rows)[2].in_octets, 5u);
}

// Names come from callers: one that is not UTF-8 cannot be stored, and the call says so
// instead of throwing out of the platform; the machine stays as it was.
TEST_F(Iphlp, ANameThatIsNotUTF8IsRefusedAndChangesNothing) {
  auto before = Snapshot();
  ASSERT_TRUE(before.ok());
  Interface tun;
  tun.luid = MakeLuid(kIfTypePropVirtual, 99);
  tun.index = 99;
  tun.alias = "qv\xff";
  base::Error e = AddInterface(tun);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("machine state: "), std::string::npos) << e.Message();
  auto after = Snapshot();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->interfaces.size(), before->interfaces.size());
  EXPECT_EQ(*EncodeState(*after), *EncodeState(*before));
}

TEST_F(Iphlp, SeededMachineReadsBack) {
  auto ifs = GetAdaptersAddresses();
  ASSERT_TRUE(ifs.ok());
  ASSERT_EQ(ifs->size(), 5u);
  Interface eth = ByAlias("Ethernet");
  EXPECT_EQ(eth.luid, MakeLuid(kIfTypeEthernet, 7));
  EXPECT_EQ(eth.index, 7u);
  EXPECT_EQ(eth.dns_servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(*GetIpInterfaceMetric(ByAlias("Wi-Fi").luid, Family::kIPv4), 5u);
  EXPECT_EQ(GetIfEntry2(eth.luid)->alias, "Ethernet");
  EXPECT_EQ(GetIfEntryByIndex(12)->alias, "Wi-Fi");
  EXPECT_EQ(WinCodeOf(GetIfEntry2(12345).error()), kErrorFileNotFound);
  EXPECT_EQ(WinCodeOf(GetIpInterfaceMetric(12345, Family::kIPv4).error()), kErrorNotFound);

  auto v4 = GetIpForwardTable2(Family::kIPv4);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->size(), 9u);
  EXPECT_EQ((*v4)[0].prefix, "0.0.0.0/0");
  EXPECT_EQ((*v4)[0].next_hop, "192.168.1.1");
  EXPECT_EQ((*v4)[0].index, 7u);
  EXPECT_EQ(GetIpForwardTable2(Family::kIPv6)->size(), 1u);
}

// A state that cannot be read is an error, not an empty machine: a listing would miss every
// interface and route, and a change made on that empty machine would be written back over them.
TEST_F(Iphlp, AStateThatCannotBeOpenedIsAnErrorNotAnEmptyMachine) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one: the lock takes that one and the state's file finds none.
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(taken.empty());
  close(taken.back());
  taken.pop_back();
  auto routes = GetIpForwardTable2(Family::kIPv4);
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(routes.ok()) << routes->size() << " routes listed";
  EXPECT_EQ(base::ErrnoOf(routes.error()), static_cast<uint32_t>(EMFILE)) << routes.error().Message();
  EXPECT_EQ(GetIpForwardTable2(Family::kIPv4)->size(), 9u);
}

TEST_F(Iphlp, BestRouteByLongestPrefixThenMetric) {
  struct Case {
    const char* dest;
    const char* alias;
  } cases[] = {
      {"8.8.8.8", "qv"},      // the /1 halves outrank every default route
      {"203.0.113.9", "qv"},  // the other half
      {"192.168.1.77", "Ethernet"},
      {"10.0.0.99", "Wi-Fi"},
      {"100.101.1.1", "Tailscale"},
      {"10.147.17.9", "zt5u4abcd"},
      {"fe80::1", "Ethernet"},
  };
  for (const auto& c : cases) {
    auto idx = GetBestInterfaceEx(IP(c.dest));
    ASSERT_TRUE(idx.ok()) << c.dest << ": " << idx.error().Message();
    EXPECT_EQ(*idx, ByAlias(c.alias).index) << c.dest;
  }
  // Without the halves the cheapest default route (Wi-Fi, 5 + 10 < 25 + 0... and the TUN's 0 + 0) wins.
  ASSERT_FALSE(DeleteIpForwardEntry2({"0.0.0.0/1", "0.0.0.0", ByAlias("qv").luid}));
  ASSERT_FALSE(DeleteIpForwardEntry2({"128.0.0.0/1", "", ByAlias("qv").luid}));
  ASSERT_FALSE(DeleteIpForwardEntry2({"0.0.0.0/0", "", ByAlias("qv").luid}));
  EXPECT_EQ(GetBestRoute2(IP("8.8.8.8"))->next_hop, "10.0.0.1");
}

TEST_F(Iphlp, UnreachableDestinationsGiveTheSystemErrors) {
  EXPECT_EQ(WinCodeOf(GetBestInterfaceEx(IP("2001:db8::1")).error()), kErrorNetworkUnreachable);
  // An IPv4-mapped address is an IPv6 destination: the IPv6 table has no route for it.
  EXPECT_EQ(WinCodeOf(GetBestInterfaceEx(IP("::ffff:8.8.8.8")).error()), kErrorNetworkUnreachable);
  ASSERT_FALSE(SetInterfaceStatus(ByAlias("Wi-Fi").luid, OperStatus::kDown));
  ASSERT_FALSE(RemoveInterface(ByAlias("Ethernet").luid));
  ASSERT_FALSE(RemoveInterface(ByAlias("qv").luid));
  EXPECT_EQ(WinCodeOf(GetBestInterfaceEx(IP("10.0.0.5")).error()), kErrorHostUnreachable);
  // Only the Wi-Fi default route, whose interface is down, still covers this one.
  EXPECT_EQ(WinCodeOf(GetBestInterfaceEx(IP("192.168.1.5")).error()), kErrorHostUnreachable);
  // Removing an adapter took its routes with it.
  auto left = GetIpForwardTable2(Family::kIPv4);
  for (const auto& r : *left) EXPECT_NE(r.index, 7u);
}

TEST_F(Iphlp, AddAndDeleteRoutes) {
  Luid eth = ByAlias("Ethernet").luid;
  Route r{"203.0.113.5/32", "192.168.1.1", eth, 0, 0};
  ASSERT_FALSE(CreateIpForwardEntry2(r));
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2(r)), kErrorObjectAlreadyExists);
  // Another metric is still the same route; another next hop is not.
  r.metric = 5;
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2(r)), kErrorObjectAlreadyExists);
  EXPECT_FALSE(CreateIpForwardEntry2({"203.0.113.5/32", "192.168.1.254", eth, 0, 0}));
  EXPECT_EQ(GetBestInterfaceEx(IP("203.0.113.5")).value_or(0), 7u);
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2({"203.0.113.6/32", "192.168.1.1", 999, 0, 0})), kErrorNotFound);
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2({"203.0.113.6/33", "192.168.1.1", eth, 0, 0})),
            kErrorInvalidParameter);
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2({"203.0.113.6/32", "gateway", eth, 0, 0})),
            kErrorInvalidParameter);
  // No route mixes the families.
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2({"2001:db8::6/128", "192.168.1.1", eth, 0, 0})),
            kErrorInvalidParameter);
  EXPECT_EQ(WinCodeOf(CreateIpForwardEntry2({"203.0.113.6/32", "fe80::1", eth, 0, 0})),
            kErrorInvalidParameter);

  ASSERT_FALSE(DeleteIpForwardEntry2({"203.0.113.5/32", "192.168.1.1", eth, 0, 0}));
  EXPECT_EQ(WinCodeOf(DeleteIpForwardEntry2({"203.0.113.5/32", "192.168.1.1", eth, 0, 0})), kErrorNotFound);
}

TEST_F(Iphlp, OneMachineForEveryProcess) {
  Luid eth = ByAlias("Ethernet").luid;
  constexpr int kChildren = 6;
  pid_t pids[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    // No case of this binary starts a thread, so the children may run the library itself.
    pids[c] = fork();
    if (pids[c] == 0) {
      for (int k = 0; k < 10; ++k) {
        Route r{"198.51.100." + std::to_string(c * 10 + k) + "/32", "192.168.1.1", eth, 0, 0};
        if (CreateIpForwardEntry2(r)) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // No change made by one process was lost to another's.
  EXPECT_EQ(GetIpForwardTable2(Family::kIPv4)->size(), 9u + kChildren * 10);
}

TEST_F(Iphlp, AStuckLockHolderGivesAnErrorNotAHang) {
  // Another holder (its own open description of the lock file) that never lets go.
  int fd = open((FacilityDir("iphlp") + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  internal::SetLockWaitForTest(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  auto read = GetAdaptersAddresses();
  auto err = SetInterfaceMetric(Luid{1}, Family::kIPv4, 1);
  auto waited = std::chrono::steady_clock::now() - t0;
  close(fd);
  internal::SetLockWaitForTest(std::chrono::seconds(10));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(ErrnoOf(read.error()), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_EQ(ErrnoOf(err), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_TRUE(GetAdaptersAddresses().ok());  // free again once the holder is gone
}

TEST(IphlpMachine, DescriptionsAreChecked) {
  EXPECT_FALSE(ParseMachine("[]").ok());
  // A LUID past the 64-bit range reads as a fraction: refused, not cast.
  EXPECT_FALSE(ParseMachine(R"({"interfaces":[{"alias":"a","index":1,"luid":18446744077709551615}]})").ok());
  EXPECT_FALSE(ParseMachine(R"({"interfaces":[{"alias":"a","index":1,"addresses":["10.0.0.1"]}]})").ok());
  EXPECT_FALSE(ParseMachine(R"({"interfaces":[{"alias":"a","index":1}],
                                "routes":[{"prefix":"0.0.0.0/0","interface":"b"}]})")
                   .ok());
  EXPECT_FALSE(ParseMachine(R"({"interfaces":[{"alias":"a","index":1},{"alias":"b","index":1}]})").ok());
  auto m = ParseMachine(R"({"interfaces":[{"alias":"a","index":3,"type":71}],
                            "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.0.0.1","interface":"a"}]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->routes[0].luid, MakeLuid(71, 3));
}

}  // namespace
}  // namespace qv::platform::iphlp
