/*
 * Checks the DNS leak protection from three sides: the exact filters it writes to the engine, the
 * verdicts those filters give, and what stays held between BlockDNSLeak and DisableDNSLeak. The
 * fixture gives each test its own platform root, so filters from one test do not reach another.
 * View reads the stored objects back, while Eval asks the engine to judge a single connection.
 * Filter order is part of the check: twelve fixed filters first, then the allows for permitted
 * servers. One test drives blockDNS directly, on a session that it opens and closes itself.
 */
#include <gtest/gtest.h>

#include "host/winfw/test_support.h"
#include "host/winfw/winfw.h"
#include "host/winfw/winfw_internal.h"
#include "host/winfw/winfw_testing.h"

namespace qv::winfw {
namespace {

using testing::MachineTest;
using DNSLeakTest = MachineTest;

constexpr uint64_t kTunLuid = 0x0006000000000007ull;

// Meant for literals that parse: the result is dereferenced at once.
std::vector<base::IPAddr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<base::IPAddr> out;
  for (const char* t : texts) out.push_back(*base::IPAddr::Parse(t));
  return out;
}

// Tests compare condition lists as whole vectors, so the order port, UDP, TCP matters. Conditions
// on the same field are alternatives while different fields must all hold, which makes the three
// read as port 53 and (UDP or TCP).
const wfp::FilterCondition kPort53{wfp::FWPM_CONDITION_IP_REMOTE_PORT, wfp::FWP_MATCH_EQUAL,
                                   wfp::Value::Uint16(53)};
const wfp::FilterCondition kUDP{wfp::FWPM_CONDITION_IP_PROTOCOL, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint8(17)};
const wfp::FilterCondition kTCP{wfp::FWPM_CONDITION_IP_PROTOCOL, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint8(6)};

// With no permitted server there are three groups of four, one filter per layer in each group: own
// program at 15, TUN interface at 14, DNS block at 12. The higher weight decides, so both permits
// win over the block.
TEST_F(DNSLeakTest, EmptyServerListAddsTwelveFilters) {
  ASSERT_TRUE(BlockDNSLeak(kTunLuid, {}).ok());
  auto v = View();
  ASSERT_EQ(v.providers.size(), 1u);
  ASSERT_EQ(v.sublayers.size(), 1u);
  EXPECT_EQ(wfp::StringFromUTF16(v.providers[0].displayData.name), "WireGuard");
  EXPECT_EQ(wfp::StringFromUTF16(v.providers[0].displayData.description), "WireGuard provider");
  EXPECT_EQ(wfp::StringFromUTF16(v.sublayers[0].displayData.description), "Permissive and blocking filters");
  ASSERT_EQ(v.filters.size(), 12u);
  const auto self = AppOf("/proc/self/exe");
  // One row per filter in the order of adding; the loop below pairs row i with filter i, so a
  // reordered install fails here.
  struct Row {
    const char* name;
    uint8_t weight;
    uint32_t action;
    uint32_t flags;
  } rows[] = {
      {"qv: permit app by app-id", 15, wfp::FWP_ACTION_PERMIT, wfp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT},
      {"qv: permit app by app-id", 15, wfp::FWP_ACTION_PERMIT, wfp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT},
      {"qv: permit app by app-id", 15, wfp::FWP_ACTION_PERMIT, wfp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT},
      {"qv: permit app by app-id", 15, wfp::FWP_ACTION_PERMIT, wfp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT},
      {"Permit outbound IPv4 traffic on TUN", 14, wfp::FWP_ACTION_PERMIT, 0},
      {"Permit inbound IPv4 traffic on TUN", 14, wfp::FWP_ACTION_PERMIT, 0},
      {"Permit outbound IPv6 traffic on TUN", 14, wfp::FWP_ACTION_PERMIT, 0},
      {"Permit inbound IPv6 traffic on TUN", 14, wfp::FWP_ACTION_PERMIT, 0},
      {"Block DNS outbound (IPv4)", 12, wfp::FWP_ACTION_BLOCK, 0},
      {"Block DNS inbound (IPv4)", 12, wfp::FWP_ACTION_BLOCK, 0},
      {"Block DNS outbound (IPv6)", 12, wfp::FWP_ACTION_BLOCK, 0},
      {"Block DNS inbound (IPv6)", 12, wfp::FWP_ACTION_BLOCK, 0},
  };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto& f = v.filters[i];
    EXPECT_EQ(Name(f), rows[i].name);
    // The layers repeat in each group of four: filter 9 is on kLayers[1], the inbound IPv4 layer,
    // in line with its name.
    EXPECT_EQ(f.layerKey, kLayers[i % 4]);
    EXPECT_EQ(f.weight, wfp::Value::Uint8(rows[i].weight));
    EXPECT_EQ(f.action, rows[i].action);
    EXPECT_EQ(f.flags, rows[i].flags);
    EXPECT_EQ(f.subLayerKey, v.sublayers[0].subLayerKey);
    EXPECT_EQ(f.providerKey, v.providers[0].providerKey);
    EXPECT_TRUE(f.displayData.description.empty());
    // Filters 0 to 3 match on the program, 4 to 7 on the interface, 8 to 11 on DNS traffic.
    if (i < 4) {
      EXPECT_EQ(f.filterCondition,
                (std::vector<wfp::FilterCondition>{
                    {wfp::FWPM_CONDITION_ALE_APP_ID, wfp::FWP_MATCH_EQUAL, wfp::Value::Blob(self)}}));
    } else if (i < 8) {
      EXPECT_EQ(f.filterCondition,
                (std::vector<wfp::FilterCondition>{{wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE,
                                                    wfp::FWP_MATCH_EQUAL, wfp::Value::Uint64(kTunLuid)}}));
    } else {
      EXPECT_EQ(f.filterCondition, (std::vector<wfp::FilterCondition>{kPort53, kUDP, kTCP}));
    }
  }
}

// The allows sit at 13, just above the block's 12, so they open a hole in the block and stay below
// the TUN and own-program permits.
TEST_F(DNSLeakTest, PermittedServersGetAllowFilters) {
  auto cond4 = [](const char* a) {
    return wfp::FilterCondition{wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS, wfp::FWP_MATCH_EQUAL,
                                wfp::Value::Uint32(base::IPAddr::Parse(a)->V4())};
  };
  auto cond6 = [](const char* a) {
    return wfp::FilterCondition{wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS, wfp::FWP_MATCH_EQUAL,
                                wfp::Value::ByteArray16(base::IPAddr::Parse(a)->As16())};
  };
  // An address family without a server gets no allow filters. One server of each family gives four
  // filters; two IPv4 servers share a single pair, with both addresses as alternatives; an
  // IPv4-mapped address is treated as IPv6.
  struct Case {
    std::vector<base::IPAddr> servers;
    std::vector<std::pair<std::string, std::vector<wfp::FilterCondition>>> allows;
  } cases[] = {
      {Addrs({"192.0.2.53", "2001:db8::53"}),
       {{"Allow DNS outbound (IPv4)", {kPort53, kUDP, kTCP, cond4("192.0.2.53")}},
        {"Allow DNS inbound (IPv4)", {kPort53, kUDP, kTCP, cond4("192.0.2.53")}},
        {"Allow DNS outbound (IPv6)", {kPort53, kUDP, kTCP, cond6("2001:db8::53")}},
        {"Allow DNS inbound (IPv6)", {kPort53, kUDP, kTCP, cond6("2001:db8::53")}}}},
      {Addrs({"192.0.2.53", "198.51.100.53"}),
       {{"Allow DNS outbound (IPv4)", {kPort53, kUDP, kTCP, cond4("192.0.2.53"), cond4("198.51.100.53")}},
        {"Allow DNS inbound (IPv4)", {kPort53, kUDP, kTCP, cond4("192.0.2.53"), cond4("198.51.100.53")}}}},
      {Addrs({"::ffff:192.0.2.53"}),
       {{"Allow DNS outbound (IPv6)", {kPort53, kUDP, kTCP, cond6("::ffff:192.0.2.53")}},
        {"Allow DNS inbound (IPv6)", {kPort53, kUDP, kTCP, cond6("::ffff:192.0.2.53")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allows.size());
    ASSERT_TRUE(BlockDNSLeak(kTunLuid, c.servers).ok());
    auto fs = View().filters;
    // 16 filters for the first case, 14 for the other two.
    ASSERT_EQ(fs.size(), 12 + c.allows.size());
    for (size_t i = 0; i < c.allows.size(); ++i) {
      const auto& f = fs[12 + i];
      EXPECT_EQ(Name(f), c.allows[i].first);
      EXPECT_EQ(f.filterCondition, c.allows[i].second);
      EXPECT_EQ(f.weight, wfp::Value::Uint8(13));
      EXPECT_EQ(f.action, wfp::FWP_ACTION_PERMIT);
      // The expected layer is derived from the name: IPv6 adds 2 and inbound adds 1, so "Allow DNS
      // inbound (IPv6)" must be on kLayers[3].
      const bool v6 = c.allows[i].first.find("IPv6") != std::string::npos;
      const bool in = c.allows[i].first.find("inbound") != std::string::npos;
      EXPECT_EQ(f.layerKey, kLayers[(v6 ? 2 : 0) + (in ? 1 : 0)]);
    }
    // Needed between cases: while the protection is held, the next BlockDNSLeak would return
    // ErrDNSLeakActive.
    DisableDNSLeak();
  }
}

TEST_F(DNSLeakTest, HeldOncePerProcessAndRenewedWithNewKeys) {
  ASSERT_TRUE(BlockDNSLeak(kTunLuid, {}).ok());
  // Kept so that the keys can be compared after this set has been removed.
  const auto first = View();
  auto err = BlockDNSLeak(kTunLuid, Addrs({"192.0.2.53"}));
  EXPECT_TRUE(base::Is(err, ErrDNSLeakActive));
  EXPECT_EQ(err.Message(), "winfw: DNS 泄漏防护已启用");
  // The refused call named one IPv4 server and would have made 14 filters; 12 shows that it added
  // nothing.
  EXPECT_EQ(View().filters.size(), 12u);

  DisableDNSLeak();
  EXPECT_FALSE(DNSLeakHeld());
  auto gone = View();
  EXPECT_TRUE(gone.filters.empty());
  EXPECT_TRUE(gone.sublayers.empty());
  EXPECT_TRUE(gone.providers.empty());
  DisableDNSLeak();  // nothing held: nothing happens

  ASSERT_TRUE(BlockDNSLeak(kTunLuid, {}).ok());
  const auto second = View();
  ASSERT_EQ(second.providers.size(), 1u);
  // Provider and sublayer get fresh keys on each enable, unlike the floors, whose keys are fixed.
  EXPECT_NE(second.providers[0].providerKey, first.providers[0].providerKey);
  EXPECT_NE(second.sublayers[0].subLayerKey, first.sublayers[0].subLayerKey);
}

TEST_F(DNSLeakTest, WhoMayResolve) {
  ASSERT_TRUE(BlockDNSLeak(kTunLuid, Addrs({"192.0.2.53"})).ok());
  // Own program, but a server that is not on the list: the permit has to come from the app ID at
  // 15.
  wfp::Connection own = Foreign("198.51.100.53", 53, 17);
  own.appId = AppOf("/proc/self/exe");
  // Still another program and an unlisted server, so the interface is the one thing that can
  // permit it.
  wfp::Connection tun = Foreign("198.51.100.53", 53, 6);
  tun.interfaceLuid = kTunLuid;
  wfp::Connection six = Foreign("2001:db8::99", 53, 17);
  struct Case {
    const char* what;
    wfp::Connection conn;
    GUID layer;
    bool permitted;
  } cases[] = {
      {"own executable, any server", own, kLayers[0], true},
      {"on the TUN interface", tun, kLayers[0], true},
      {"another program, physical network", Foreign("198.51.100.53", 53, 17), kLayers[0], false},
      {"another program over TCP", Foreign("198.51.100.53", 53, 6), kLayers[0], false},
      {"another program, permitted server", Foreign("192.0.2.53", 53, 17), kLayers[0], true},
      {"another program, not DNS", Foreign("198.51.100.53", 443, 6), kLayers[0], true},
      {"another program, port 53 over another protocol", Foreign("198.51.100.53", 53, 1), kLayers[0], true},
      {"another program, IPv6 server", six, kLayers[2], false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows for port 443 and for protocol 1 are permitted because no filter matches them, not
    // because one allows them.
    EXPECT_EQ(Eval(c.conn, c.layer).permitted, c.permitted);
  }
}

TEST_F(DNSLeakTest, InconsistentWeightsAddNothing) {
  auto s = createWfpSession();
  ASSERT_TRUE(s.ok());
  auto base = registerBaseObjects(*s);
  ASSERT_TRUE(base.ok());
  // Equal weights are refused as well as reversed ones, since a tie would not put the allow above
  // the block. The server list is empty, so the check does not depend on there being an allow to
  // add.
  for (auto [allow, deny] : {std::pair<uint8_t, uint8_t>{12, 12}, {12, 13}}) {
    auto err = blockDNS({}, *s, *base, allow, deny);
    EXPECT_EQ(err.Message(), "The allow weight must be greater than the deny weight");
  }
  // Looks at filters alone, as registerBaseObjects has already run on this session.
  EXPECT_TRUE(View().filters.empty());
  (void)fwpmEngineClose0(*s);
}

TEST_F(DNSLeakTest, InvalidServerIsRefused) {
  // A default-constructed address is the invalid one.
  auto err = BlockDNSLeak(kTunLuid, {base::IPAddr()});
  EXPECT_EQ(err.Message(), "winfw: invalid DNS server address");
  EXPECT_FALSE(DNSLeakHeld());
  EXPECT_TRUE(View().providers.empty());
}

}  // namespace
}  // namespace qv::winfw
