// The enforcing mode's route and address mirror, against the kernel of a namespace of
// the test's own: what the model is told to add reaches the kernel, what it undoes
// leaves the kernel as it was, and what the kernel refuses does not reach the model.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/enforce/enforce.h"
#include "platform/enforce/netns_testing.h"
#include "platform/iphlp/iphlp.h"
#include "platform/syserr/syserr.h"
#include "support/rig.h"

namespace qv::platform::iphlp {
namespace {

using namespace enforce::testing;

const std::string kNs = "qvmirror" + std::to_string(getpid());
std::string g_root;

constexpr Luid kEth = MakeLuid(kIfTypeEthernet, 7);
constexpr Luid kTun = MakeLuid(kIfTypePropVirtual, 31);
constexpr Luid kGhost = MakeLuid(kIfTypeEthernet, 9);

std::string Kernel() {
  // Addresses without their flags, which duplicate address detection changes on its own.
  return Out(
      "ip -4 route show table main; ip -6 route show table main; ip -o addr show | awk '{print $2, $4}'");
}

Route R(std::string prefix, std::string hop, Luid luid, uint32_t metric = 0) {
  Route r;
  r.prefix = std::move(prefix);
  r.next_hop = std::move(hop);
  r.luid = luid;
  r.metric = metric;
  return r;
}

class Mirror : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_root = std::filesystem::temp_directory_path() / ("qv-mirror-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_root);
    setenv("QV_PLATFORM_ROOT", g_root.c_str(), 1);
    setenv("QV_PLATFORM_RESOLV_CONF", (g_root + "/resolv.conf").c_str(), 1);
    // "Ethernet" is the uplink with its address and on-link route; "qv" stands for the
    // TUN adapter. Ghost is in the model only.
    const std::string n = "ip -n " + kNs + " ";
    ASSERT_EQ(Sh("ip netns add " + kNs + " && " + n + "link add Ethernet type veth peer name ethpeer && " +
                 n + "link add qv type veth peer name qvpeer && " + n + "link set Ethernet up && " + n +
                 "link set ethpeer up && " + n + "link set qv up && " + n + "link set qvpeer up && " + n +
                 "addr add 10.98.0.2/24 dev Ethernet && " + n + "addr add fd98::2/64 dev Ethernet nodad"),
              0);
    ASSERT_TRUE(EnterNetns(kNs));
  }
  static void TearDownTestSuite() {
    EnterNetns("");
    unsetenv("QV_PLATFORM_ENFORCE");
    Sh("ip netns del " + kNs + " 2>/dev/null");
    std::filesystem::remove_all(g_root);
  }
  void SetUp() override {
    unsetenv("QV_PLATFORM_ENFORCE");
    auto m = ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":7,"type":6,"metric_v4":25,"metric_v6":25,
       "addresses":["10.98.0.2/24","fd98::2/64"],"dns":["10.98.0.1"]},
      {"alias":"qv","index":31,"type":53,"metric_v4":0,"metric_v6":0,"addresses":[]},
      {"alias":"Ghost","index":9,"type":6,"metric_v4":5}],
     "routes":[]})");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(Seed(*m));  // a seed describes the kernel as it stands: nothing is mirrored
    setenv("QV_PLATFORM_ENFORCE", "1", 1);
  }
};

TEST_F(Mirror, ARoutePlanInstalledAndUndoneLeavesTheKernelAsItWas) {
  const std::string before = Kernel();
  const std::vector<Route> plan = {
      R("0.0.0.0/1", "0.0.0.0", kTun),
      R("128.0.0.0/1", "0.0.0.0", kTun),
      R("203.0.113.7/32", "10.98.0.1", kEth),
      R("::/1", "::", kTun),
      R("8000::/1", "::", kTun),
      R("2001:db8::7/128", "fd98::1", kEth, 3),
      R("198.51.100.0/24", "192.0.2.254", kEth),  // a next hop off every subnet is on the link given
  };
  for (const auto& r : plan) ASSERT_FALSE(CreateIpForwardEntry2(r)) << r.prefix;

  // Each destination leaves as the model's best route says.
  struct Case {
    const char* dest;
    const char* want;
  } cases[] = {
      {"8.8.8.8", "dev qv"},
      {"203.0.113.7", "via 10.98.0.1 dev Ethernet"},
      {"198.51.100.9", "via 192.0.2.254 dev Ethernet"},
      {"2001:db8::7", "via fd98::1 dev Ethernet"},
      {"2001:db8::8", "dev qv"},
  };
  for (const auto& c : cases) {
    std::string got = Out(std::string("ip route get ") + c.dest);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.dest << ": " << got;
  }
  // The kernel weighs a route by route plus interface metric, as the model's lookup does.
  EXPECT_NE(Out("ip -4 route show 203.0.113.7/32").find("metric 25"), std::string::npos);
  ASSERT_FALSE(SetInterfaceMetric(kEth, Family::kIPv4, 40));
  EXPECT_NE(Out("ip -4 route show 203.0.113.7/32").find("metric 40"), std::string::npos);
  ASSERT_FALSE(SetInterfaceMetric(kEth, Family::kIPv4, 25));

  for (const auto& r : plan) ASSERT_FALSE(DeleteIpForwardEntry2(r)) << r.prefix;
  EXPECT_EQ(Kernel(), before);
}

TEST_F(Mirror, WhatTheKernelRefusesTheModelDoesNotTake) {
  // No device for the interface.
  EXPECT_TRUE(CreateIpForwardEntry2(R("192.0.2.0/24", "0.0.0.0", kGhost)));
  // A route the kernel already holds at that metric (made outside the model).
  ASSERT_EQ(Sh("ip route add 192.0.2.0/24 dev qv metric 0"), 0);
  auto err = CreateIpForwardEntry2(R("192.0.2.0/24", "0.0.0.0", kTun));
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err).value_or(0), static_cast<uint32_t>(EEXIST)) << err.Message();
  Sh("ip route del 192.0.2.0/24 dev qv metric 0");
  auto table = GetIpForwardTable2(Family::kIPv4);
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE(table->empty());

  // Taking an interface down takes its routes out of the kernel; up brings them back.
  ASSERT_FALSE(CreateIpForwardEntry2(R("192.0.2.0/24", "0.0.0.0", kTun)));
  ASSERT_FALSE(SetInterfaceStatus(kTun, OperStatus::kDown));
  EXPECT_EQ(Out("ip -4 route show 192.0.2.0/24"), "");
  ASSERT_FALSE(SetInterfaceStatus(kTun, OperStatus::kUp));
  EXPECT_NE(Out("ip -4 route show 192.0.2.0/24").find("dev qv"), std::string::npos);
  ASSERT_FALSE(RemoveInterface(kTun));
  EXPECT_EQ(Out("ip -4 route show 192.0.2.0/24"), "");
}

TEST_F(Mirror, AddressesAndResolversFollowTheModel) {
  ASSERT_FALSE(SetInterfaceAddresses(kTun, {"198.18.0.1/15", "fdfe:dcba:9876::1/126"}));
  std::string addrs = Out("ip addr show dev qv");
  EXPECT_NE(addrs.find("198.18.0.1/15"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("fdfe:dcba:9876::1/126"), std::string::npos) << addrs;
  // No prefix route comes with an address: the route model says which routes exist.
  EXPECT_EQ(Out("ip -4 route show dev qv"), "");

  ASSERT_FALSE(SetInterfaceDnsServers(kTun, {"198.18.0.2"}));
  std::ifstream in(g_root + "/resolv.conf");
  std::stringstream ss;
  ss << in.rdbuf();
  // The lowest interface metric first.
  EXPECT_NE(ss.str().find("nameserver 198.18.0.2\nnameserver 10.98.0.1\n"), std::string::npos) << ss.str();

  ASSERT_FALSE(SetInterfaceAddresses(kTun, {}));
  addrs = Out("ip addr show dev qv");
  EXPECT_EQ(addrs.find("198.18.0.1"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fdfe:dcba:9876::1"), std::string::npos) << addrs;
}

}  // namespace
}  // namespace qv::platform::iphlp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The refusal outside a namespace of its own needs no root.
  {
    setenv("QV_PLATFORM_ENFORCE", "1", 1);
    auto err = qv::platform::enforce::CheckPlace();
    unsetenv("QV_PLATFORM_ENFORCE");
    if (!err || err.Message().find("refusing") == std::string::npos) {
      std::printf("the enforcing mode must refuse the machine's own network: %s\n",
                  err ? err.Message().c_str() : "it did not");
      return 1;
    }
  }
  std::string why = qv::platform::enforce::testing::CannotRun();
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  return RUN_ALL_TESTS();
}
