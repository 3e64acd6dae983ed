#include "host/overlay/overlay.h"
#include "host/overlay/overlay_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::overlay {
namespace {

base::IPAddr IP(const char* s) {
  return *base::IPAddr::Parse(s);
}

std::vector<std::string> Names(const std::vector<Tenant>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Name);
  return out;
}

TEST(Overlay, TenantsTable) {
  auto ts = Tenants();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].Name, "tailscale");
  EXPECT_EQ(ts[0].IfacePrefixes, std::vector<std::string>{"tailscale"});
  ASSERT_TRUE(ts[0].OverlayPrefix);
  EXPECT_EQ(ts[0].OverlayPrefix->String(), "100.64.0.0/10");
  EXPECT_EQ(ts[0].DirectCIDRs, std::vector<std::string>{"100.64.0.0/10"});
  EXPECT_EQ(ts[0].RelayHosts.size(), 1u);
  EXPECT_TRUE(ts[0].RelayFallbackCIDRs.empty());
  EXPECT_EQ(ts[0].DNSSuffixes.size(), 1u);
  EXPECT_EQ(ts[0].Resolver, "100.100.100.100");
  EXPECT_EQ(ts[1].Name, "zerotier");
  EXPECT_EQ(ts[1].IfacePrefixes, std::vector<std::string>{"zt"});
  EXPECT_FALSE(ts[1].OverlayPrefix);
  EXPECT_TRUE(ts[1].DirectCIDRs.empty());
  EXPECT_EQ(ts[1].RelayHosts.size(), 5u);
  ASSERT_EQ(ts[1].RelayFallbackCIDRs.size(), 5u);
  for (const auto& c : ts[1].RelayFallbackCIDRs) {
    auto p = base::IPPrefix::Parse(c);
    ASSERT_TRUE(p) << c;
    EXPECT_EQ(p->Bits(), 32) << c;
    EXPECT_TRUE(relayAddressUsable(p->Addr())) << c;
  }
  EXPECT_TRUE(ts[1].DNSSuffixes.empty());
  EXPECT_TRUE(ts[1].Resolver.empty());
}

TEST(Overlay, DetectByInterfaceNameOrOverlayAddress) {
  EXPECT_EQ(Names(Detect({"Ethernet", "  TailScale0 "}, {IP("192.168.1.10")})),
            std::vector<std::string>{"tailscale"});
  EXPECT_EQ(Names(Detect({"Ethernet"}, {IP("192.168.1.10"), IP("100.101.102.103")})),
            std::vector<std::string>{"tailscale"});
  EXPECT_TRUE(Detect({"Ethernet", "Wi-Fi"}, {IP("192.168.1.10")}).empty());
  EXPECT_EQ(Names(Detect({"zt5u4abcd"}, {})), std::vector<std::string>{"zerotier"});
  // A CGNAT address never stands for the second tenant, and an empty name matches nothing.
  EXPECT_EQ(Names(Detect({"", "   "}, {IP("100.64.0.9")})), std::vector<std::string>{"tailscale"});
  EXPECT_TRUE(Detect({"", " "}, {}).empty());
  // Both, in table order, whatever the order of the interfaces.
  EXPECT_EQ(Names(Detect({"ZT12", "tailscale"}, {})), (std::vector<std::string>{"tailscale", "zerotier"}));
}

TEST(Overlay, FixtureMachineTenantsWithSplitDNSAndRelayBypass) {
  // The interfaces of the seeded home machine: Ethernet, Wi-Fi, the Tailscale adapter, a ZeroTier
  // port and the system's own TUN.
  std::vector<std::string> names = {"Ethernet", "Wi-Fi", "Tailscale", "zt5u4abcd", "qv"};
  std::vector<base::IPAddr> addrs = {IP("192.168.1.10"), IP("10.0.0.23"), IP("100.101.102.103"),
                                     IP("10.147.17.5"), IP("198.18.0.1")};
  auto present = Detect(names, addrs);
  ASSERT_EQ(Names(present), (std::vector<std::string>{"tailscale", "zerotier"}));

  auto routes = SplitRoutes(present);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0], (SplitRoute{present[0].DNSSuffixes[0], "100.100.100.100"}));
  EXPECT_TRUE(SplitRoutes({}).empty());

  auto fallback = present[1].RelayFallbackCIDRs;
  std::sort(fallback.begin(), fallback.end());
  EXPECT_EQ(RelayBypassCIDRs(present, nullptr), fallback);
}

TEST(Overlay, RelayBypassPrefersUsableResolvedAddresses) {
  auto ts = Tenants();
  std::vector<Tenant> first = {ts[0]}, second = {ts[1]};
  auto fallback = ts[1].RelayFallbackCIDRs;
  std::sort(fallback.begin(), fallback.end());

  EXPECT_TRUE(RelayBypassCIDRs(first, nullptr).empty());
  EXPECT_TRUE(
      RelayBypassCIDRs(first, [](const auto&) { return std::vector<base::IPAddr>{IP("8.8.8.8")}; }).empty());

  std::vector<std::string> asked;
  auto nothing = [&](const std::vector<std::string>& hosts) {
    asked = hosts;
    return std::vector<base::IPAddr>{};
  };
  EXPECT_EQ(RelayBypassCIDRs(second, nothing), fallback);
  EXPECT_EQ(asked, ts[1].RelayHosts);

  auto unusable = [](const auto&) {
    return std::vector<base::IPAddr>{IP("10.0.0.1"),  IP("100.64.0.1"), IP("198.18.0.1"),
                                     IP("127.0.0.1"), IP("fe80::1"),    IP("::ffff:192.168.0.1")};
  };
  EXPECT_EQ(RelayBypassCIDRs(second, unusable), fallback);

  auto two = [](const auto&) {
    return std::vector<base::IPAddr>{IP("203.0.113.9"), IP("::ffff:198.51.100.4"), IP("10.1.1.1"),
                                     IP("203.0.113.9")};
  };
  EXPECT_EQ(RelayBypassCIDRs(second, two), (std::vector<std::string>{"198.51.100.4/32", "203.0.113.9/32"}));
  auto v6 = [](const auto&) { return std::vector<base::IPAddr>{IP("2001:4860::1")}; };
  EXPECT_EQ(RelayBypassCIDRs(ts, v6), std::vector<std::string>{"2001:4860::1/128"});
}

TEST(Overlay, RelayAddressUsable) {
  for (const char* ok : {"203.0.113.9", "8.8.8.8", "2001:4860::8888"})
    EXPECT_TRUE(relayAddressUsable(IP(ok))) << ok;
  for (const char* no : {"10.0.0.1", "100.64.0.1", "198.18.0.1", "198.19.255.255", "127.0.0.1", "fe80::1",
                         "fd00::1", "224.0.0.1", "0.0.0.0"})
    EXPECT_FALSE(relayAddressUsable(IP(no))) << no;
  EXPECT_FALSE(relayAddressUsable(base::IPAddr()));
}

TEST(Overlay, CollectTrimsDropsRepeatsAndSorts) {
  auto ts = Tenants();
  auto out = collect(ts, [](const Tenant& t) -> std::vector<std::string> {
    if (t.Name == "tailscale") return {" b ", "a", "", "  "};
    return {"b", "c", "a"};
  });
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace qv::overlay
