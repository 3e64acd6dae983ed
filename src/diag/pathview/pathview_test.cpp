#include "diag/pathview/pathview.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace qv::pathview {
namespace {

base::IPAddr IP(const char* s) {
  return *base::IPAddr::Parse(s);
}
base::IPPrefix Net(const char* s) {
  return *base::IPPrefix::Parse(s);
}

bool Tunnelish(std::string_view n) {
  for (const char* p : {"utun", "tun", "wg", "qv"})
    if (base::HasPrefix(n, p)) return true;
  return false;
}

PathFacts Base() {
  PathFacts f;
  f.Target = "example.test";
  f.FakeIPPrefix = Net("198.18.0.0/15");
  f.PhysicalNIC = "Ethernet";
  f.IsTunnel = Tunnelish;
  return f;
}

std::string LineOf(const View& v, const std::string& label) {
  for (const auto& l : v.Lines)
    if (l.Label == label) return l.Text;
  return "<none>";
}

TEST(PathView, ClassificationOrder) {
  struct Case {
    const char* addr;
    const char* kind;
  } cases[] = {
      {"198.18.0.5", "fake_ip"},      {"::ffff:100.64.0.1", "cgnat"}, {"100.64.0.1", "cgnat"},
      {"169.254.10.1", "link_local"}, {"fe80::1", "link_local"},      {"172.20.0.1", "private"},
      {"fd00::1", "private"},         {"127.0.0.2", "loopback"},      {"203.0.113.9", "server_bypass"},
      {"1.2.3.4", "china"},           {"8.8.8.8", "public"},
  };
  for (const auto& c : cases) {
    PathFacts f = Base();
    f.IsIP = true;
    f.Addrs = {IP(c.addr)};
    // The bypass wins over the China ranges that hold it too.
    f.ServerBypass = {Net("203.0.113.0/24")};
    f.InChina = ChinaSetFromList({"# china", "", "1.0.0.0/8", "203.0.113.0/24", "not a prefix"});
    View v = Judge(f);
    EXPECT_EQ(v.Kind, c.kind) << c.addr;
    EXPECT_EQ(LineOf(v, "Resolves"), "it is an IP, no resolution needed") << c.addr;
  }
  PathFacts f = Base();
  f.Addrs = {IP("1.2.3.4")};
  EXPECT_EQ(Judge(f).Kind, "public");  // without a China test
  // The fake-IP test comes before the loopback one.
  f.FakeIPPrefix = Net("127.0.0.0/8");
  f.Addrs = {IP("127.0.0.1")};
  EXPECT_EQ(Judge(f).Kind, "fake_ip");
}

TEST(PathView, ResolutionLines) {
  PathFacts f = Base();
  f.ResolveErr = "lookup nowhere.invalid: no such host";
  View v = Judge(f);
  EXPECT_EQ(LineOf(v, "Resolves"), "failed: lookup nowhere.invalid: no such host");
  EXPECT_EQ(LineOf(v, "Kind"), "does not resolve, so it cannot be classified");
  EXPECT_EQ(LineOf(v, "Route"), "not asked on this platform");
  EXPECT_EQ(
      v.Conclusion,
      "This name does not resolve on this machine (lookup nowhere.invalid: no such host), so no packet can "
      "even leave.");
  EXPECT_EQ(v.EntersQv, Tristate::Unknown());
  EXPECT_EQ(v.Lines.size(), 3u);

  f.ResolveErr.clear();
  EXPECT_EQ(Judge(f).Conclusion, "This name resolved to no address at all, so no packet can even leave.");
  EXPECT_EQ(LineOf(Judge(f), "Resolves"), "no address");

  f.Addrs = {base::IPAddr(), IP("198.18.0.5")};  // the first valid one counts
  EXPECT_EQ(
      LineOf(Judge(f), "Resolves"),
      "resolved locally to fake IP 198.18.0.5 \u2014 DNS belongs to qv, which looks the real address back "
      "up when it dials");
  f.Addrs = {IP("2001:db8::1"), IP("8.8.8.8")};
  EXPECT_EQ(LineOf(Judge(f), "Resolves"),
            "resolved locally to 2001:db8::1 (a real IP, not one of qv's fake IPs)");
}

TEST(PathView, RouteOwnersAndConclusions) {
  struct Case {
    const char* name;
    const char* addr;
    RouteFact route;
    bool hasTUN, coreUp;
    const char* routeLine;
    const char* conclusion;
    Tristate enters;
  } cases[] = {
      {"own tun",
       "8.8.8.8",
       {true, "qv0"},
       true,
       true,
       "qv0 (qv's TUN)",
       "An ordinary program reaching it goes into qv; where it ends up is qv's decision (below).",
       Tristate::True()},
      {"tun, core gone",
       "8.8.8.8",
       {true, "qv0"},
       false,
       false,
       "qv0 (another tunnel, not qv)",
       "An ordinary program reaching it goes into another tunnel (qv0), not through qv.",
       Tristate::Unknown()},
      {"other tunnel",
       "8.8.8.8",
       {true, "wg0"},
       true,
       true,
       "wg0 (another tunnel, not qv)",
       "An ordinary program reaching it goes into another tunnel (wg0), not through qv.",
       Tristate::False()},
      {"physical, core up",
       "8.8.8.8",
       {true, "Ethernet", "192.168.1.1"},
       true,
       true,
       "Ethernet via 192.168.1.1 (physical NIC)",
       "An ordinary program reaching it leaves straight from Ethernet, not through qv, with your real IP as "
       "the "
       "source.",
       Tristate::False()},
      {"physical, core down",
       "8.8.8.8",
       {true, "Ethernet"},
       false,
       false,
       "Ethernet (physical NIC)",
       "An ordinary program reaching it leaves straight from Ethernet, not through qv, with your real IP as "
       "the "
       "source (qv is not running).",
       Tristate::False()},
      {"physical, private",
       "10.0.0.1",
       {true, "Ethernet"},
       false,
       false,
       "Ethernet (physical NIC)",
       "An ordinary program reaching it leaves straight from Ethernet, not through qv, with your real IP as "
       "the "
       "source \u2014 a private network, which is how it should be.",
       Tristate::False()},
      {"physical, loopback",
       "127.0.0.1",
       {true, "Ethernet"},
       false,
       false,
       "Ethernet (physical NIC)",
       "An ordinary program reaching it leaves straight from Ethernet, not through qv, with your real IP as "
       "the "
       "source.",
       Tristate::False()},
      {"unknown iface",
       "8.8.8.8",
       {true, "eth9"},
       true,
       true,
       "eth9",
       "An ordinary program reaching it goes over eth9, and qv cannot tell what that interface is.",
       Tristate::Unknown()},
      {"no iface",
       "8.8.8.8",
       {true, ""},
       true,
       true,
       "the kernel named no interface",
       "The kernel did not say which interface this packet takes, and qv will not guess.",
       Tristate::Unknown()},
      {"lookup error",
       "8.8.8.8",
       {true, "", "", false, false, "no route to destination"},
       true,
       true,
       "could not find out: no route to destination",
       "Could not find out where the kernel would send it (no route to destination), so only qv's half is "
       "below.",
       Tristate::Unknown()},
      {"blocked",
       "8.8.8.8",
       {true, "", "", true},
       true,
       true,
       "a blocking route (reject/unreachable)",
       "A blocking route in the kernel stops it: packets do not get out. qv's fail-closed barrier and its v6 "
       "block both look like this.",
       Tristate::Unknown()},
      {"no route",
       "8.8.8.8",
       {true, "", "", false, true},
       true,
       true,
       "no such route in the table",
       "The kernel did not say which interface this packet takes, and qv will not guess.",
       Tristate::Unknown()},
      {"not asked",
       "8.8.8.8",
       {},
       true,
       true,
       "not asked on this platform",
       "This platform cannot be asked about kernel routes, so only qv's own verdict is below.",
       Tristate::Unknown()},
  };
  for (const auto& c : cases) {
    PathFacts f = Base();
    f.IsIP = true;
    f.Addrs = {IP(c.addr)};
    f.Route = c.route;
    f.HasTUN = c.hasTUN;
    f.TUNName = c.hasTUN ? "qv0" : "";
    f.CoreUp = c.coreUp;
    View v = Judge(f);
    EXPECT_EQ(LineOf(v, "Route"), c.routeLine) << c.name;
    EXPECT_EQ(v.Conclusion, c.conclusion) << c.name;
    EXPECT_EQ(v.EntersQv, c.enters) << c.name;
  }
}

TEST(PathView, BoundClause) {
  struct Case {
    const char* addr;
    RouteFact bound;
    const char* clause;
  } cases[] = {
      {"198.18.0.9",
       {true, "Ethernet"},
       " A NIC-bound program (Tailscale, say) gets this fake IP, and sending it out the physical NIC goes "
       "nowhere: put the domain it uses into dns.fakeip_filter or hosts, or give it the IP directly."},
      {"100.64.0.1", {true, "Ethernet"}, ""},
      {"8.8.8.8",
       {true, "", "", false, false, "boom"},
       " What a NIC-bound program (Tailscale, say) would do could not be determined: boom"},
      {"8.8.8.8",
       {true, "", "", false, true},
       " A NIC-bound program (Tailscale, say) cannot reach it: the scoped route table has no route for it."},
      {"8.8.8.8",
       {true, "", "", true},
       " A NIC-bound program (Tailscale, say) is stopped by the blocking route too."},
      {"8.8.8.8",
       {true, "Ethernet"},
       " A NIC-bound program (Tailscale, say) leaves straight from Ethernet with your real IP as the "
       "source."},
      {"8.8.8.8", {true, "eth7"}, " A NIC-bound program (Tailscale, say) goes over eth7."},
      {"8.8.8.8", {true, "qv0"}, ""},  // the same interface as the ordinary route adds nothing
  };
  for (const auto& c : cases) {
    PathFacts f = Base();
    f.Addrs = {IP(c.addr)};
    f.Route = {true, "qv0"};
    f.HasTUN = f.CoreUp = true;
    f.TUNName = "qv0";
    f.Bound = c.bound;
    View v = Judge(f);
    ASSERT_EQ(v.Lines.size(), 4u);
    EXPECT_EQ(v.Lines[3].Label, "NIC-bound");
    const std::string first =
        "An ordinary program reaching it goes into qv; where it ends up is qv's decision (below).";
    EXPECT_EQ(v.Conclusion, first + c.clause) << c.addr;
  }
}

TEST(PathView, JSONKeepsItsOrder) {
  PathFacts f = Base();
  f.IsIP = true;
  f.Addrs = {IP("10.0.0.1")};
  EXPECT_EQ(
      ViewJSON(Judge(f)).dump(),
      R"x({"conclusion":"This platform cannot be asked about kernel routes, so only qv's own verdict is below.",)x"
      R"x("kind":"private","lines":[{"label":"Resolves","text":"it is an IP, no resolution needed"},)x"
      R"x({"label":"Kind","text":"private network (qv goes direct in every mode)"},)x"
      R"x({"label":"Route","text":"not asked on this platform"}],"enters_qv":"unknown"})x");
}

}  // namespace
}  // namespace qv::pathview
