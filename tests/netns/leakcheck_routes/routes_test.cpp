// What `ip route show table all` prints inside a namespace whose default route a TUN carries
// (split halves, the server's host route and a bypass range on the uplink, reject and
// black-hole routes, link-local and multicast entries the kernel adds itself): every
// destination reads, the tunnel claims what it is given, and the escape judge finds the one
// public range that goes around it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "support/netns.h"

namespace qv {
namespace {

using nstest::Out;
using nstest::Sh;

const std::string kNs = "qvlcr" + std::to_string(getpid());
const std::string kTun = "qvt" + std::to_string(getpid());
const std::string kUp = "eth" + std::to_string(getpid());  // a physical name: "qv..." reads as a tunnel

// The routing table as the fact collector would give it: destination and interface of each
// line, the type word taken off, reject kinds marked blocking, kernel-scoped ones on-link.
std::vector<leakcheck::RouteEntry> Table(const std::string& family) {
  std::vector<leakcheck::RouteEntry> out;
  static const std::set<std::string> kTypes = {"unicast",     "local",    "broadcast", "multicast", "throw",
                                               "unreachable", "prohibit", "blackhole", "anycast",   "nat"};
  for (const std::string& line :
       base::Split(Out("ip -n " + kNs + " " + family + " route show table all"), "\n")) {
    std::vector<std::string> w = base::Fields(line);
    if (w.empty()) continue;
    leakcheck::RouteEntry r;
    if (kTypes.count(w[0])) {
      r.Blocking = w[0] == "unreachable" || w[0] == "prohibit" || w[0] == "blackhole";
      w.erase(w.begin());
    }
    if (w.empty()) continue;
    r.Destination = w[0];
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "dev") r.Interface = w[i + 1];
      if (w[i] == "scope" && w[i + 1] == "link") r.OnLink = true;
    }
    out.push_back(r);
  }
  return out;
}

TEST(LeakCheckRoutes, ARealTableReads) {
  leakcheck::LocalFacts f;
  f.DefaultRouteV4 = {kTun, "", ""};
  f.QVTunInterface = "";  // judged as another tunnel: the escape check applies
  f.InterfaceKinds = {{kTun, leakcheck::InterfaceKind::kPointToPoint},
                      {kUp, leakcheck::InterfaceKind::kBroadcast}};
  f.InterfaceAddrs = {{kUp, {"10.98.0.2/24", "fd98::2/64"}}};
  int read = 0;
  for (const char* family : {"-4", "-6"})
    for (const leakcheck::RouteEntry& r : Table(family)) {
      auto p = leakcheck::ParseRouteDestination(r.Destination);
      if (r.Destination == "default") {
        EXPECT_FALSE(p.ok());
        EXPECT_EQ(p.error().Message(), "not an IPv4 destination: default");
      } else {
        EXPECT_TRUE(p.ok()) << r.Destination << ": " << p.error().Message();
        ++read;
      }
      f.Routes.push_back(r);
    }
  EXPECT_GT(read, 10);

  const auto claims = leakcheck::ClassifyTunnels(f);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].Interface, base::ToLower(kTun));
  EXPECT_TRUE(claims[0].ClaimsPublicSpace);
  const std::string claimed = base::Join(claims[0].Prefixes, " ");
  for (const char* want : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"})
    EXPECT_TRUE(base::Contains(claimed, want)) << claimed;

  const leakcheck::Report r = leakcheck::Judge({}, {}, f);
  const leakcheck::Finding& escape = r.Findings[4];
  ASSERT_EQ(escape.ID, "route_escape");
  EXPECT_EQ(escape.Verdict, leakcheck::Verdict::kBad) << escape.Summary;
  EXPECT_TRUE(base::Contains(escape.Summary, "192.0.2.128/25 → " + kUp)) << escape.Summary;
  EXPECT_TRUE(base::Contains(escape.Summary, "2001:db8:98::/48 → " + kUp)) << escape.Summary;
  EXPECT_FALSE(base::Contains(escape.Summary, "203.0.113.30"))
      << escape.Summary;  // a host route, counted apart
  EXPECT_FALSE(base::Contains(escape.Summary, "10.98.0.0/24")) << escape.Summary;
  bool hosts = false;
  for (const std::string& e : escape.Evidence) hosts = hosts || base::HasPrefix(e, "1 single hosts");
  EXPECT_TRUE(hosts) << base::Join(escape.Evidence, " | ");
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace qv;
  if (std::string why = nstest::CannotRunWith(true, {"/usr/sbin/ip"}); !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  std::string why;
  if (!nstest::AddNamespaces({kNs}, &why)) {
    return qv::testing::RigUnavailable("cannot make a namespace: " + why);
  }
  const std::string n = "ip -n " + kNs + " ";
  const bool up =
      Sh(n + "link add " + kUp + " type veth peer name vep" + std::to_string(getpid())) == 0 &&
      Sh(n + "link set vep" + std::to_string(getpid()) + " up") == 0 && Sh(n + "link set lo up") == 0 &&
      Sh(n + "link set " + kUp + " up") == 0 && Sh(n + "addr add 10.98.0.2/24 dev " + kUp) == 0 &&
      Sh(n + "-6 addr add fd98::2/64 dev " + kUp + " nodad") == 0 &&
      Sh(n + "route add default via 10.98.0.1 dev " + kUp) == 0 &&
      Sh(n + "-6 route add default via fd98::1 dev " + kUp) == 0 &&
      Sh(n + "tuntap add dev " + kTun + " mode tun") == 0 && Sh(n + "link set " + kTun + " up") == 0 &&
      Sh(n + "addr add 198.18.0.1/15 dev " + kTun) == 0 && Sh(n + "route add 0.0.0.0/1 dev " + kTun) == 0 &&
      Sh(n + "route add 128.0.0.0/1 dev " + kTun) == 0 && Sh(n + "-6 route add ::/1 dev " + kTun) == 0 &&
      Sh(n + "-6 route add 8000::/1 dev " + kTun) == 0 &&
      Sh(n + "route add 203.0.113.30/32 via 10.98.0.1 dev " + kUp) == 0 &&
      Sh(n + "route add 192.0.2.128/25 via 10.98.0.1 dev " + kUp) == 0 &&
      Sh(n + "-6 route add 2001:db8:98::/48 via fd98::1 dev " + kUp) == 0 &&
      Sh(n + "route add blackhole 198.51.100.0/24") == 0 &&
      Sh(n + "route add unreachable 100.64.0.0/10") == 0 && Sh(n + "route add prohibit 8.8.8.8/32") == 0 &&
      Sh(n + "route add 10.99.0.0/16 dev " + kUp + " table 100") == 0;
  int rc = 1;
  if (!up)
    std::printf("cannot set the namespace's routes up\n");
  else
    rc = RUN_ALL_TESTS();
  nstest::DeleteNamespaces({kNs});
  return rc;
}
