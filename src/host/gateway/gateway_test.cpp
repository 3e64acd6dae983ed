/*
 * Pins the exact wording and order of the ip and nft command lists built from small hand-made
 * plans. The lists are compared as joined lines for readability, and single words are checked by
 * index where the split into arguments matters. The route tests share one example plan, while the
 * firewall and guard tests build their own and compare the include text with the insert commands.
 * The remaining tests feed endpoints and interface addresses that must be turned away beside ones
 * that must pass.
 */
#include "host/gateway/gateway.h"
#include "host/gateway/gateway_internal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::gateway {
namespace {

// Joining hides where one argument ends and the next begins, so a word with an inner space looks
// like two. That is why some checks look at the unjoined lists as well.
std::vector<std::string> Lines(const std::vector<Args>& lists) {
  std::vector<std::string> out;
  for (const auto& a : lists) {
    std::string s;
    for (const auto& w : a) s += (s.empty() ? "" : " ") + w;
    out.push_back(s);
  }
  return out;
}

// Chosen to reach the branches of the builder: an IPv4 and an IPv6 bypass, one plain private
// range, the range that gets an extra table, and one IPv6 prefix. HostBypass is left empty and has
// a test of its own.
RoutePlan Example() {
  RoutePlan p;
  p.Table = 441;
  p.TunDev = "qv0";
  p.FwMark = 354;
  p.ServerBypass = {"203.0.113.5/32"};
  p.UserBypass = {"2001:db8::/32"};
  p.PrivateCIDRs = {"10.0.0.0/8", "100.64.0.0/10"};
  p.PrivateV6CIDRs = {"fc00::/7"};
  return p;
}

TEST(RoutePlan, InstallListsInOrder) {
  EXPECT_EQ(Lines(Example().InstallArgs()), (std::vector<std::string>{
                                                "route add default dev qv0 table 441 metric 1",
                                                "route add blackhole default table 441 metric 1000",
                                                "rule add pref 100 fwmark 0x162 table main",
                                                "rule add to 203.0.113.5/32 pref 6580 table main",
                                                "-6 rule add to 2001:db8::/32 pref 6580 table main",
                                                "rule add to 10.0.0.0/8 pref 6590 table main",
                                                "rule add to 100.64.0.0/10 pref 6589 table 52",
                                                "rule add to 100.64.0.0/10 pref 6590 table main",
                                                "rule add pref 6600 table 441",
                                                "-6 rule add pref 100 fwmark 0x162 table main",
                                                "-6 rule add to fc00::/7 pref 6590 table main",
                                                "-6 route add unreachable default table 441",
                                                "-6 rule add pref 6600 table 441",
                                            }));
  // Each word is its own argument.
  EXPECT_EQ(Example().InstallArgs()[0],
            (Args{"route", "add", "default", "dev", "qv0", "table", "441", "metric", "1"}));
}

// One list fewer than the install, since a single flush of table 441 undoes both IPv4 routes. The
// catch-all must come first and the flush after the rules of its family.
TEST(RoutePlan, TeardownListsInOrder) {
  EXPECT_EQ(Lines(Example().TeardownArgs()), (std::vector<std::string>{
                                                 "rule del pref 6600 table 441",
                                                 "rule del to 10.0.0.0/8 pref 6590 table main",
                                                 "rule del to 100.64.0.0/10 pref 6589 table 52",
                                                 "rule del to 100.64.0.0/10 pref 6590 table main",
                                                 "rule del to 203.0.113.5/32 pref 6580 table main",
                                                 "-6 rule del to 2001:db8::/32 pref 6580 table main",
                                                 "rule del pref 100 fwmark 0x162 table main",
                                                 "route flush table 441",
                                                 "-6 rule del pref 6600 table 441",
                                                 "-6 rule del to fc00::/7 pref 6590 table main",
                                                 "-6 rule del pref 100 fwmark 0x162 table main",
                                                 "-6 route flush table 441",
                                             }));
}

TEST(RoutePlan, HostBypassExactCGNATTextAndNoIPv6) {
  RoutePlan p = Example();
  p.HostBypass = {"192.0.2.9/32"};
  p.PrivateCIDRs = {"100.64.0.0/010", " 100.64.0.0/10"};
  // Removes the IPv6 block but not the IPv6 bypass, which depends only on the colon in its own
  // prefix.
  p.PrivateV6CIDRs.clear();
  auto install = Lines(p.InstallArgs());
  EXPECT_EQ(install, (std::vector<std::string>{
                         "route add default dev qv0 table 441 metric 1",
                         "route add blackhole default table 441 metric 1000",
                         "rule add pref 100 fwmark 0x162 table main",
                         "rule add to 203.0.113.5/32 pref 6580 table main",
                         "-6 rule add to 2001:db8::/32 pref 6580 table main",
                         "rule add to 192.0.2.9/32 pref 6580 iif lo table main",
                         "rule add to 100.64.0.0/010 pref 6590 table main",
                         "rule add to  100.64.0.0/10 pref 6590 table main",
                         "rule add pref 6600 table 441",
                     }));
  for (const auto& l : Lines(p.TeardownArgs())) {
    // With the block gone, a line for IPv6 can only be the bypass at pref 6580. Anything else
    // would delete a rule that the install never added.
    if (l.rfind("-6", 0) == 0) {
      EXPECT_NE(l.find("pref 6580"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(installV6(p).empty());
}

// These values identify what an earlier run has installed, so a change to one of them also changes
// what teardown looks for.
TEST(RoutePlan, Defaults) {
  RoutePlan p = DefaultRoutePlan("qv0", {"203.0.113.5/32"}, {});
  EXPECT_EQ(p.Table, 441);
  // 354 is 0x162, the form used in the rules.
  EXPECT_EQ(fmtMark(p.FwMark), "0x162");
  EXPECT_TRUE(p.HostBypass.empty());
  // The order counts too, since the rules are written in the order of this list.
  EXPECT_EQ(p.PrivateCIDRs, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                      "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8"}));
  EXPECT_EQ(p.PrivateV6CIDRs, (std::vector<std::string>{"::1/128", "fe80::/10", "fc00::/7", "ff00::/8"}));
  FirewallPlan f = DefaultFirewallPlan({"br-lan"}, "qv0", {});
  EXPECT_EQ(f.Table, "inet fw4");
  EXPECT_EQ(f.Chain, "forward");
  EXPECT_EQ(f.Comment, "qvr");
}

TEST(ServerEndpoint, OnlyPlainIPv4TcpOrUdp) {
  std::vector<std::string> w;
  EXPECT_TRUE(matchWords(ServerEndpoint{"203.0.113.5", "udp", 443}, &w));
  EXPECT_EQ(w, (std::vector<std::string>{"ip", "daddr", "203.0.113.5", "udp", "dport", "443"}));
  // The highest valid port is accepted; 65536 in the list below is the first one refused.
  EXPECT_TRUE(matchWords(ServerEndpoint{"203.0.113.5", "tcp", 65535}, &w));
  // Each entry breaks one condition: upper-case protocol, IPv6, IPv4-mapped IPv6, a port below and
  // one above the range, and a host name where an address is needed.
  for (const auto& ep : std::vector<ServerEndpoint>{{"203.0.113.5", "UDP", 443},
                                                    {"2001:db8::5", "tcp", 443},
                                                    {"::ffff:203.0.113.5", "tcp", 443},
                                                    {"203.0.113.5", "tcp", 0},
                                                    {"203.0.113.5", "tcp", 65536},
                                                    {"server.example", "tcp", 443}}) {
    EXPECT_FALSE(matchWords(ep, &w)) << ep.Addr << " " << ep.Proto << " " << ep.Port;
    // w still holds the words of the last success when the loop starts, so this shows that a
    // refusal empties it.
    EXPECT_TRUE(w.empty());
  }
}

// One endpoint is IPv6 on purpose: it must vanish from both forms without an error and without a
// gap in the order.
TEST(FirewallPlan, InstallAndIncludeRules) {
  FirewallPlan f = DefaultFirewallPlan({"br-lan", "br-guest"}, "qv0",
                                       {{"203.0.113.5", "tcp", 443}, {"2001:db8::5", "tcp", 443}});
  auto rules = f.InstallRules();
  // Two bridges with three rules each: the IPv6 drop, the accept towards the device and the one
  // IPv4 endpoint.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(
      Lines(rules),
      (std::vector<std::string>{
          "insert rule inet fw4 forward iifname br-lan meta nfproto ipv6 drop comment \"qvr\"",
          "insert rule inet fw4 forward iifname br-lan meta nfproto ipv4 oifname qv0 accept comment \"qvr\"",
          "insert rule inet fw4 forward iifname br-lan ip daddr 203.0.113.5 tcp dport 443 accept comment "
          "\"qvr\"",
          "insert rule inet fw4 forward iifname br-guest meta nfproto ipv6 drop comment \"qvr\"",
          "insert rule inet fw4 forward iifname br-guest meta nfproto ipv4 oifname qv0 accept comment "
          "\"qvr\"",
          "insert rule inet fw4 forward iifname br-guest ip daddr 203.0.113.5 tcp dport 443 accept comment "
          "\"qvr\"",
      }));
  // The table string has become two separate arguments.
  EXPECT_EQ(rules[0][2], "inet");
  EXPECT_EQ(rules[0][3], "fw4");
  // The quotes are characters of the argument itself, so nft gets to see them.
  EXPECT_EQ(rules[0].back(), "\"qvr\"");

  // The include text puts the interface name in quotes, while the insert commands above carry it
  // bare.
  EXPECT_EQ(f.IncludeRules()[0], "iifname \"br-lan\" meta nfproto ipv6 drop comment \"qvr\"");
  EXPECT_EQ(f.IncludeRules()[1],
            "iifname \"br-lan\" meta nfproto ipv4 oifname \"qv0\" accept comment \"qvr\"");
  EXPECT_EQ(f.IncludeRules()[2],
            "iifname \"br-lan\" ip daddr 203.0.113.5 tcp dport 443 accept comment \"qvr\"");

  // A name that would close nft's quotes is left out of every plan.
  FirewallPlan bad = DefaultFirewallPlan({"br\" accept #", "br lan", ""}, "qv0", {});
  // The three names fail on a quote, on a space and on being empty. With no name left there are no
  // rules, not rules without an interface.
  EXPECT_TRUE(bad.InstallRules().empty());
  EXPECT_TRUE(bad.IncludeRules().empty());
}

// The include text is the order the chain must end up in. The insert commands run the other way
// round, because each one lands above those before it.
TEST(GuardPlan, RulesInOrderAndInsertedInReverse) {
  GuardPlan g{"inet fw4",
              "forward",
              {"br-lan"},
              {*base::IPPrefix::Parse("192.168.1.0/24"), *base::IPPrefix::Parse("10.0.0.0/8")},
              {{"203.0.113.5", "udp", 443}},
              "qvr-guard"};
  // The two accepts stand between the drops: after the closing IPv4 drop they would never be
  // reached.
  auto inc = g.IncludeRules();
  EXPECT_EQ(inc,
            (std::vector<std::string>{
                "iifname \"br-lan\" meta nfproto ipv6 drop comment \"qvr-guard\"",
                "iifname \"br-lan\" ip daddr { 192.168.1.0/24, 10.0.0.0/8 } accept comment \"qvr-guard\"",
                "iifname \"br-lan\" ip daddr 203.0.113.5 udp dport 443 accept comment \"qvr-guard\"",
                "iifname \"br-lan\" meta nfproto ipv4 drop comment \"qvr-guard\"",
            }));
  auto ins = Lines(g.InstallRules());
  ASSERT_EQ(ins.size(), 4u);
  // The first command carries the last rule of the text, the general IPv4 drop.
  EXPECT_EQ(ins[0],
            "insert rule inet fw4 forward iifname \"br-lan\" meta nfproto ipv4 drop comment \"qvr-guard\"");
  EXPECT_EQ(ins[3],
            "insert rule inet fw4 forward iifname \"br-lan\" meta nfproto ipv6 drop comment \"qvr-guard\"");
  // Five words lead up to the chain name and four more to daddr, so the brace is the word at index
  // 9 and an argument of its own.
  EXPECT_EQ(g.InstallRules()[2][9], "{");

  // Without allowed prefixes the set rule is dropped as a whole, which leaves the two drops and
  // the endpoint.
  g.Allow.clear();
  EXPECT_EQ(g.IncludeRules().size(), 3u);
}

TEST(SelectLANCIDRs, PrivateIPv4BridgesOnly) {
  EXPECT_EQ(SelectLANCIDRs({{"br-lan", "192.168.1.1/24"},
                            {"br-lan2", "192.168.1.7/24"},
                            {"eth0", "10.0.0.2/8"},
                            {"br-guest", "100.64.1.1/24"},
                            {"br-v6", "fd00::1/64"}}),
            std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_EQ(SelectLANCIDRs({{"br-a", " 10.9.8.7/16 "},
                            {"BR-b", "172.16.0.1/12"},
                            {"br-c", "::ffff:192.168.5.5/120"},
                            {"br-d", "garbage"},
                            {"br-e", "172.20.3.4/24"}}),
            (std::vector<std::string>{"10.9.0.0/16", "172.20.3.0/24"}));
}

}  // namespace
}  // namespace qv::gateway
