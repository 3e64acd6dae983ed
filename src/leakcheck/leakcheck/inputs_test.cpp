/*
 * Checks how raw observations become facts that the judges can use. The classifier tests walk
 * tables of interface names and route destinations through the readers, from single names up to
 * ClassifyTunnels, which combines them over a whole routing table. The report and facts tests
 * cover the JSON going in and out, including size limits, nulls and wrong types. Nearly all the
 * input is written in the tests; the last test feeds in the live routing table of the host.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "support/rig.h"

namespace qv::leakcheck {
namespace {

using K = InterfaceKind;

// Surrounding blanks are ignored but case is not: "  wg0 " counts as a tunnel name and "WG0" does
// not. "Wintun" shows that containing "tun" is not enough.
TEST(Classifiers, IsTunnelInterface) {
  for (const char* yes : {"utun4", "  wg0 ", "tap-windows", "qv0", "ppp0", "ipsec1"})
    EXPECT_TRUE(IsTunnelInterface(yes)) << yes;
  for (const char* no : {"Wintun", "Ethernet", "", "   ", "WG0", "en0"})
    EXPECT_FALSE(IsTunnelInterface(no)) << no;
}

// The cases fix an order of evidence. A lookup error or a blank name gives kUnknown, even when
// "en0" came with the error. A match with qv's own interface ignores case and blanks. After that a
// recorded kind outranks the name, so "wg0" marked as loopback is kNone, and only without a kind
// does the name decide.
TEST(Classifiers, WhoOwnsTheRoute) {
  struct Case {
    std::string name, err, tun;
    std::map<std::string, K> kinds;
    TunnelOwner want;
  } cases[] = {
      {"", "", "", {}, TunnelOwner::kUnknown},
      {"en0", "no route to host", "", {}, TunnelOwner::kUnknown},
      {"   ", "", "", {}, TunnelOwner::kUnknown},
      {"QV", "", "qv", {}, TunnelOwner::kQVTun},
      {" qv0 ", "", " QV0", {}, TunnelOwner::kQVTun},
      {"utun3", "", "qv0", {}, TunnelOwner::kOtherTunnel},
      {"eth0", "", "", {{"eth0", K::kPointToPoint}}, TunnelOwner::kOtherTunnel},
      {"wg0", "", "", {{"wg0", K::kLoopback}}, TunnelOwner::kNone},
      {"Wi-Fi", "", "", {{"Wi-Fi", K::kBroadcast}}, TunnelOwner::kNone},
      {"Wi-Fi", "", "", {}, TunnelOwner::kUnknown},
      {"Ethernet", "", "", {}, TunnelOwner::kNone},  // "ethernet" begins with "eth"
      {"wlan0", "", "", {}, TunnelOwner::kNone},
      {"WG0", "", "", {}, TunnelOwner::kUnknown},
  };
  for (const Case& c : cases) {
    LocalFacts f;
    // The middle field is the display label; it stays empty here so that only the name and the
    // error can affect the result.
    f.DefaultRouteV4 = {c.name, "", c.err};
    f.QVTunInterface = c.tun;
    f.InterfaceKinds = c.kinds;
    EXPECT_EQ(WhoOwnsTheRoute(f), c.want) << "[" << c.name << "]";
  }
}

// A VPN service lends its name only when exactly one entry has its flag set: "Work VPN" is used
// beside the unset "Home", but two set entries or a blank name leave the tunnel unidentified. With
// the fourth field false, neither qv nor a service is credited.
TEST(Classifiers, DescribeInterface) {
  const std::vector<VPNService> one = {{"Work VPN", true}, {"Home", false}};
  const std::vector<VPNService> two = {{"A", true}, {"B", true}};
  const std::vector<VPNService> blank = {{"  ", true}};
  struct Case {
    std::string name;
    std::vector<VPNService> services;
    std::string tun;
    bool known;
    std::string want;
  } cases[] = {
      {"  ", {}, "", true, "not observed"},
      {"Ethernet", one, "", true, "Ethernet"},
      {" utun5 ", {}, " utun5", true, "qv (utun5)"},
      {"utun5", {}, "utun5", false, "Unidentified VPN (utun5)"},
      {"utun3", {}, "", true, "Unidentified VPN (utun3)"},
      {"utun3", one, "", true, "Work VPN (utun3)"},
      {"utun3", one, "", false, "Unidentified VPN (utun3)"},
      {"utun3", two, "", true, "Unidentified VPN (utun3)"},
      {"utun3", blank, "", true, "Unidentified VPN (utun3)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DescribeInterface(c.name, c.services, c.tun, c.known), c.want) << c.name;
}

// The display label wins, then the bare name, then "not observed" with the error in brackets if
// there is one.
TEST(Classifiers, InterfaceLabel) {
  EXPECT_EQ((InterfaceRef{"en0", "Wi-Fi (en0)", ""}).Label(), "Wi-Fi (en0)");
  EXPECT_EQ((InterfaceRef{"en0", "", ""}).Label(), "en0");
  EXPECT_EQ((InterfaceRef{"", "", "timeout"}).Label(), "not observed (timeout)");
  EXPECT_EQ((InterfaceRef{}).Label(), "not observed");
  // An error makes the reference unknown even though a name is present, so judges must ask Known()
  // and not test the name.
  EXPECT_FALSE((InterfaceRef{"en0", "", "timeout"}).Known());
}

TEST(Classifiers, ParseRouteDestination) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10/8", "10.0.0.0/8"},
      {"0/0", "0.0.0.0/0"},
      {"127", "127.0.0.0/8"},
      {"172.16", "172.16.0.0/16"},
      {"192.168.1", "192.168.1.0/24"},
      {" 192.168.1.0/24 ", "192.168.1.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"8/8", "8.0.0.0/8"},
      {"1.2.3.4", "1.2.3.4/32"},
      {"169.254%en0", "169.254.0.0/16"},
      {"fe80::1%en0", "fe80::1/128"},
      {"fe80::%utun0/64", "fe80::/64"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"1.2.3.4/33", "error:bad prefix length in 1.2.3.4/33"},
      {"10/", "error:bad prefix length in 10/"},
      {"256.1", "error:not an IPv4 destination: 256.1"},
      {"default", "error:not an IPv4 destination: default"},
      {"1.2.3.4.5", "error:not an IPv4 destination: 1.2.3.4.5"},
      {"link#4", "error:not an IPv4 destination: link#4"},
      {"  ", "error:empty destination"},
      {"fe80::zz", "error:not an address: fe80::zz"},
  };
  for (const Case& c : cases) {
    // Errors are folded into the same text with an "error:" prefix, so one table covers both
    // outcomes.
    auto p = ParseRouteDestination(c.in);
    EXPECT_EQ(p.ok() ? p->String() : "error:" + p.error().Message(), c.want) << c.in;
  }
}

TEST(Classifiers, IsPublicPrefix) {
  struct Case {
    const char* prefix;
    bool want;
  } cases[] = {
      {"100.64.0.0/16", false},      {"100.128.0.0/9", true}, {"10.1.0.0/16", false},  {"0.0.0.0/0", true},
      {"8.0.0.0/7", true},           {"8.8.8.8/32", true},    {"224.0.0.0/4", false},  {"2000::/2", true},
      {"fd00::/8", false},           {"::/0", true},          {"2001:db8::/32", true}, {"fe80::/10", false},
      {"::ffff:8.8.8.8/128", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPublicPrefix(*base::IPPrefix::Parse(c.prefix)), c.want) << c.prefix;
  // A default-constructed prefix must be answered with false, not treated as the whole address
  // space.
  EXPECT_FALSE(isPublicPrefix(base::IPPrefix()));
}

// Claims come back sorted by interface name, with sorted prefixes and duplicates kept. "WG0" and
// "wg0" merge into one lower-case claim, and qv's own interface is left out although its case
// differs between the two fields.
TEST(Classifiers, ClassifyTunnels) {
  EXPECT_TRUE(ClassifyTunnels(LocalFacts{}).empty());
  LocalFacts f;
  f.QVTunInterface = "QV0";
  f.InterfaceKinds = {{"WG0", K::kPointToPoint}};
  f.Routes = {
      {"10.8/16", "wg0"},
      {"0/1", "WG0"},
      {"128.0/1", "wg0"},
      {"10.8/16", "wg0"},
      {"8/8", "qv0"},                      // qv's own
      {"9/8", "utun2", "", true},          // blocking
      {"11/8", "utun2", "", false, true},  // scoped
      {"default", "utun2"},                // unreadable
      {"192.168/16", "utun2"},
  };
  const auto claims = ClassifyTunnels(f);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].Interface, "utun2");
  EXPECT_FALSE(claims[0].ClaimsPublicSpace);
  EXPECT_EQ(claims[0].Prefixes, std::vector<std::string>{"192.168.0.0/16"});
  EXPECT_EQ(claims[1].Interface, "wg0");
  EXPECT_TRUE(claims[1].ClaimsPublicSpace);
  EXPECT_EQ(claims[1].Prefixes,
            (std::vector<std::string>{"0.0.0.0/1", "10.8.0.0/16", "10.8.0.0/16", "128.0.0.0/1"}));
  // Without the point-to-point kind, WG0 is not a tunnel name: its route is skipped.
  f.InterfaceKinds.clear();
  const auto lower = ClassifyTunnels(f);
  ASSERT_EQ(lower.size(), 2u);
  EXPECT_EQ(lower[1].Prefixes, (std::vector<std::string>{"10.8.0.0/16", "10.8.0.0/16", "128.0.0.0/1"}));
}

// Empty() asks whether anything was observed, while Silent() asks whether the browser half
// reported at all. An error alone therefore leaves the report empty but no longer silent, and a
// user agent with one canvas reading changes neither.
TEST(BrowserReport, EmptyAndSilent) {
  BrowserReport b;
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b.Silent());
  b.UserAgent = "Mozilla";
  b.CanvasA = "x";
  EXPECT_TRUE(b.Silent());
  b.ExitV4Err = "timeout";
  EXPECT_TRUE(b.Empty());
  EXPECT_FALSE(b.Silent());
  b = {};
  b.HostCandidates = {"x.local"};
  EXPECT_FALSE(b.Empty());
}

TEST(BrowserReport, Decode) {
  // A null list or text reads as empty, and unknown keys such as "extra" are skipped whatever
  // their shape.
  auto b = DecodeBrowserReport(
      R"({"user_agent":"UA","exit_v4":"203.0.113.7","srflx":["203.0.113.7"],"languages":null,)"
      R"("timezone":"Asia/Shanghai","extra":{"nested":[1,2]},"stun_err":null})");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->UserAgent, "UA");
  EXPECT_EQ(b->SRFLX, std::vector<std::string>{"203.0.113.7"});
  EXPECT_TRUE(b->Languages.empty());
  EXPECT_EQ(b->Timezone, "Asia/Shanghai");

  struct Bad {
    std::string text, want;
  } bad[] = {
      {"[]", "browser report: not a JSON object"},
      {R"({"srflx":"203.0.113.7"})", "browser report: srflx: want a list of texts"},
      {R"({"srflx":[1]})", "browser report: srflx: want a list of texts"},
      {R"({"exit_v4":7})", "browser report: exit_v4: want a text"},
      {std::string(kMaxBrowserReportBytes + 1, ' '), "browser report: too large"},
  };
  for (const Bad& c : bad) {
    auto r = DecodeBrowserReport(c.text);
    ASSERT_FALSE(r.ok()) << c.want;
    // Only the start of the message is compared, so the decoder may add detail after it.
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), c.want)) << r.error().Message();
  }
  // The closing brace is missing here, so the text is not complete JSON.
  EXPECT_FALSE(DecodeBrowserReport(R"({"exit_v4":"x")").ok());
  // Exactly the limit is still read.
  std::string atLimit = "{\"user_agent\":\"";
  // The 2 leaves room for the closing quote and brace. The opening takes 15 characters, so the
  // filler is the limit minus 17.
  atLimit += std::string(kMaxBrowserReportBytes - atLimit.size() - 2, 'a') + "\"}";
  ASSERT_EQ(atLimit.size(), kMaxBrowserReportBytes);
  EXPECT_TRUE(DecodeBrowserReport(atLimit).ok());
}

// Even with no facts, both default routes and the IPv6 state are written; the other keys appear
// only once they hold something.
TEST(LocalFacts, JSONLeavesOutEmptyKeysAndReadsBack) {
  LocalFacts f;
  EXPECT_EQ(base::DumpHTMLSafe(base::Json(f)),
            R"({"default_route_v4":{},"default_route_v6":{},"ipv6_default_present":"unknown"})");
  f.DefaultRouteV4 = {"en0", "Wi-Fi (en0)", ""};
  f.IPv6DefaultPresent = tristate::Tristate::False();
  f.DNSServers = {"1.1.1.1"};
  f.DNSServerEgress = {{"1.1.1.1", "en0"}};
  f.InterfaceKinds = {{"en0", K::kBroadcast}, {"utun4", K::kPointToPoint}};
  f.InterfaceAddrs = {{"en0", {"192.168.1.20/24"}}};
  f.Routes = {{"default", "en0", "UGScg", false, true, false},
              {"203.0.113/24", "en0", "", false, false, true}};
  f.ReachProbes = {{"openai_api", "current", ReachState::kRefused, "HTTP 403"}};
  const std::string text = base::DumpHTMLSafe(base::Json(f));
  // Interface kinds are stored as numbers, so renumbering the enum would change the meaning of
  // saved facts.
  EXPECT_NE(text.find(R"("interface_kinds":{"en0":2,"utun4":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"destination":"default","interface":"en0","flags":"UGScg","scoped":true})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("state":"refused","detail":"HTTP 403")"), std::string::npos);
  auto back = DecodeLocalFacts(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Dumping the decoded facts again and comparing the text covers each key written above in one
  // step.
  EXPECT_EQ(base::DumpHTMLSafe(base::Json(*back)), text);
  // An unknown state name or a negative kind fails the whole decode instead of falling back to a
  // default.
  EXPECT_FALSE(DecodeLocalFacts(R"({"reach_probes":[{"state":"fine"}]})").ok());
  EXPECT_FALSE(DecodeLocalFacts(R"({"interface_kinds":{"en0":-1}})").ok());
}

// What this machine's own routing tables print (read only) goes through the readers without
// a crash; "default" is the one word they refuse.
TEST(Classifiers, ThisMachinesRoutingTables) {
  for (const char* cmd :
       {"ip -4 route show table all 2>/dev/null", "ip -6 route show table all 2>/dev/null"}) {
    // The pointer's deleter is pclose, so the pipe is closed at the end of each pass, also on an
    // early exit.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd, "r"), pclose);
    if (!p) QV_RIG_UNAVAILABLE("no ip command");
    LocalFacts f;
    char line[4096];
    while (fgets(line, sizeof line, p.get())) {
      std::vector<std::string> words = base::Fields(line);
      static const std::set<std::string> kTypes = {"unicast", "local",       "broadcast", "multicast",
                                                   "throw",   "unreachable", "prohibit",  "blackhole",
                                                   "nat",     "anycast"};
      if (!words.empty() && kTypes.count(words[0])) words.erase(words.begin());
      if (words.empty()) continue;
      auto dest = ParseRouteDestination(words[0]);
      if (words[0] == "default")
        EXPECT_EQ(dest.error().Message(), "not an IPv4 destination: default");
      else
        EXPECT_TRUE(dest.ok()) << words[0] << ": " << dest.error().Message();
      RouteEntry r{words[0], ""};
      // Stopping one word early keeps words[i + 1] in range when "dev" is the last word.
      for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "dev") r.Interface = words[i + 1];
      f.Routes.push_back(r);
    }
    (void)ClassifyTunnels(f);
  }
}

}  // namespace
}  // namespace qv::leakcheck
