/*
 * Runs the route capture against a seeded machine whose state sits below a temporary directory,
 * then compares routes, TUN settings, DNS block and crash floor with what the plan calls for. A
 * typical test takes Routes() as a baseline, calls Hijack, checks the result, runs the returned
 * undo and expects the baseline again, order included. The fixture seeds the machine before each
 * test and releases what is still held afterwards, because the DNS block and the floor can outlive
 * a test that never ran its undo. CrashFloorPermit is tested apart from this, as a plain function
 * on lists of prefixes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/capture/capture.h"
#include "host/winfw/floor.h"
#include "host/winfw/winfw.h"
#include "host/winfw/winfw_testing.h"
#include "platform/iphlp/iphlp.h"
#include "platform/wfp/wfp.h"

namespace qv::capture {
namespace {

namespace iphlp = platform::iphlp;

// The type and index given here must match the seeded JSON, or the expected routes name an adapter
// that is not there.
const uint64_t kEth = iphlp::MakeLuid(iphlp::kIfTypeEthernet, 7);
// The type sits above the index in the value: type 53 is 0x35 and index 31 is 0x1f, which gives
// the 0x3500001f000000 that the log line of the first test spells out.
const uint64_t kTun = iphlp::MakeLuid(iphlp::kIfTypePropVirtual, 31);

// A desktop with one network card (link-local IPv6 only, unless a test adds more) and an
// opened TUN adapter without addresses yet.
constexpr const char* kDesktop = R"({"interfaces":[
  {"alias":"Ethernet","index":7,"type":6,"metric_v4":25,"metric_v6":25,
   "addresses":["192.168.1.10/24","fe80::1c/64"],"dns":["192.168.1.1"]},
  {"alias":"qv0","index":31,"type":53}],
 "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"},
           {"prefix":"192.168.1.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})";

// The part of a route the tests compare. The metric is left out, so two routes that differ only
// there count as equal.
struct R {
  std::string prefix, hop;
  uint64_t luid;
  bool operator==(const R&) const = default;
};
// Lets a failed comparison print its routes readably; the LUID comes out in hex, as in the
// capture's own log line.
std::ostream& operator<<(std::ostream& o, const R& r) {
  return o << r.prefix << " via " << r.hop << " on " << std::hex << r.luid;
}

class Capture : public ::testing::Test {
 protected:
  // The root is set before the machine is seeded, and the log capture starts last, so nothing the
  // seeding logs reaches a test's assertions.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    Seed(kDesktop);
    base::LogCaptureStart();
  }
  // The block and the floor are released while the root still points at this test's directory;
  // only then is the variable cleared and the directory deleted.
  void TearDown() override {
    (void)base::LogCaptureTake();
    // Needed even after a test that ran its undo: a block that was held before the capture is not
    // released by it.
    winfw::DisableDNSLeak();
    (void)winfw::DisableCrashFloor();
    unsetenv("QV_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }
  // A fatal assertion returns from this helper only, so a caller goes on after a bad seed, with
  // the failure recorded.
  static void Seed(const char* json) {
    auto m = iphlp::ParseMachine(json);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // An Error is true when it holds a failure, so ASSERT_FALSE on a call that returns one means
    // that the call succeeded.
    ASSERT_FALSE(iphlp::Seed(*m));
  }
  static void AddRoute(const std::string& prefix, const std::string& hop, uint64_t luid) {
    ASSERT_FALSE(iphlp::CreateIpForwardEntry2({prefix, hop, luid, 0, 0})) << prefix;
  }
  // Lists the routes in table order. Vector equality therefore also checks the order of
  // installation, with new routes expected at the end.
  static std::vector<R> Routes() {
    std::vector<R> out;
    auto m = iphlp::Snapshot();
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(m.ok());
    for (const auto& r : m->routes) out.push_back({r.prefix, r.next_hop, r.luid});
    return out;
  }
  // A copy of the adapter's state at the time of the call; call it again after an undo to see the
  // change.
  static iphlp::Interface Tun() { return *iphlp::GetIfEntry2(kTun); }
  // Counts just the filters in the crash floor's sublayer, so filters that the DNS block may add
  // elsewhere do not blur the result.
  static size_t FloorFilters() {
    size_t n = 0;
    auto view = platform::wfp::Snapshot();
    for (const auto& f : view->filters)
      if (f.subLayerKey == winfw::kCrashFloorKeys.Sublayer) ++n;
    return n;
  }
  // The defaults make a handle that Hijack accepts; the refusal tests override the LUID or the
  // address to break one thing at a time.
  static TUNHandle Handle(uint64_t luid = kTun, const char* addr = "198.51.100.1/30") {
    TUNHandle t;
    t.Name = "qv0";
    t.Addr = addr;
    t.MTU = 1500;
    t.LUID = luid;
    return t;
  }

  std::string root_;
};

TEST_F(Capture, InstallsThePlanInOrderAndTheUndoGivesTheMachineBack) {
  const auto before = Routes();
  auto undo = Hijack(Handle(), {"203.0.113.7/32", "203.0.113.8/32"}, {"198.51.100.64/26", "192.0.2.9/32"});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();

  // Around the TUN first, then the halves into it; the link-local address alone turns on the IPv6 half.
  std::vector<R> want = before;
  // The private ranges come first, then the servers, then the user's entries, all through the
  // physical gateway. They are in place before the halves start drawing traffic into the TUN.
  for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "203.0.113.7/32", "203.0.113.8/32",
                        "198.51.100.64/26", "192.0.2.9/32"})
    want.push_back({p, "192.168.1.1", kEth});
  // Together the two halves cover all of IPv4. As /1 routes they are more specific than the
  // machine's /0, so they win without the original default route being removed or changed.
  want.push_back({"0.0.0.0/1", "0.0.0.0", kTun});
  want.push_back({"128.0.0.0/1", "0.0.0.0", kTun});
  want.push_back({"::/1", "::", kTun});
  want.push_back({"8000::/1", "::", kTun});
  EXPECT_EQ(Routes(), want);

  const auto tun = Tun();
  // The seeded adapter has no address. The first one comes from the handle, and the second is
  // added along with the IPv6 half.
  EXPECT_EQ(tun.addresses, (std::vector<std::string>{"198.51.100.1/30", "fd0b:a78e:9c1d::1/128"}));
  EXPECT_EQ(tun.metric_v4, 0u);
  EXPECT_EQ(tun.dns_servers, std::vector<std::string>{"1.1.1.1"});
  EXPECT_TRUE(winfw::DNSLeakHeld());
  EXPECT_TRUE(winfw::LifelineHeld());
  EXPECT_GT(FloorFilters(), 0u);
  const std::string log = base::LogCaptureTake();
  EXPECT_NE(
      log.find(
          "windows: the default route is hijacked into qv0 (LUID=0x3500001f000000); bypass via 192.168.1.1; "
          "server=[203.0.113.7/32 203.0.113.8/32] user=[198.51.100.64/26 192.0.2.9/32] v6blocked=true "
          "WFP-DNS=true TUN-DNS=1.1.1.1"),
      std::string::npos)
      << log;

  (*undo)();
  // The baseline still holds both seeded routes, so this fails if the undo leaves something behind
  // as well as if it takes too much.
  EXPECT_EQ(Routes(), before);
  EXPECT_TRUE(Tun().dns_servers.empty());
  EXPECT_FALSE(winfw::DNSLeakHeld());
  EXPECT_FALSE(winfw::LifelineHeld());
  EXPECT_EQ(FloorFilters(), 0u);
}

// Three prefixes of the plan are already in the table, with the same hop and adapter. The capture
// must accept them as they are and must not claim them for its undo.
TEST_F(Capture, RoutesThatAlreadyExistedSurviveTheUndo) {
  AddRoute("10.0.0.0/8", "192.168.1.1", kEth);
  AddRoute("203.0.113.7/32", "192.168.1.1", kEth);
  AddRoute("0.0.0.0/1", "0.0.0.0", kTun);
  const auto before = Routes();
  auto undo = Hijack(Handle(), {"203.0.113.7/32"}, {});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();
  // The plan has eight routes here: three private ranges, one server and four halves. Three of
  // them existed, so five are new.
  EXPECT_EQ(Routes().size(), before.size() + 5);  // 172.16/12, 192.168/16, 128/1, ::/1, 8000::/1
  (*undo)();
  EXPECT_EQ(Routes(), before);
}

TEST_F(Capture, IPv6BypassEntriesLeaveThroughTheIPv6DefaultRouteOrNotAtAll) {
  // No IPv6 way out: the /128 gets no route (the IPv4 gateway cannot carry it) and the capture still
  // succeeds.
  auto undo = Hijack(Handle(), {"203.0.113.7/32", "2001:db8::7/128"}, {"2001:db8:5::/48"});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();
  const std::string log = base::LogCaptureTake();
  EXPECT_NE(
      log.find("windows: 2001:db8::7/128 is IPv6 but this machine has no physical IPv6 default route, so no "
               "bypass route is added for it"),
      std::string::npos);
  EXPECT_NE(log.find("2001:db8:5::/48 is IPv6"), std::string::npos);
  // rfind with position 0 matches only at the start of the prefix, so the IPv6 halves, which are
  // still installed, do not trip this check.
  for (const auto& r : Routes()) EXPECT_EQ(r.prefix.rfind("2001:db8", 0), std::string::npos) << r;
  (*undo)();

  // With one, they go through it; nothing mixes the families.
  AddRoute("::/0", "fe80::1", kEth);
  // Taken again so that the new ::/0 belongs to the baseline; the undo has to leave it in place.
  const auto before = Routes();
  base::LogCaptureStart();
  undo = Hijack(Handle(), {"203.0.113.7/32", "2001:db8::7/128"}, {"2001:db8:5::/48"});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();
  auto routes = Routes();
  EXPECT_NE(std::find(routes.begin(), routes.end(), R{"2001:db8::7/128", "fe80::1", kEth}), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), R{"2001:db8:5::/48", "fe80::1", kEth}), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), R{"203.0.113.7/32", "192.168.1.1", kEth}), routes.end());
  // Both sides are true for an IPv4 route and both false for an IPv6 one, so a prefix of one
  // family with a hop of the other fails.
  for (const auto& r : routes)
    EXPECT_EQ(r.prefix.find(':') == std::string::npos, r.hop.find(':') == std::string::npos) << r;
  (*undo)();
  EXPECT_EQ(Routes(), before);
}

// The loopback adapter does carry ::1, which must not count as having IPv6.
TEST_F(Capture, AHostWithoutIPv6GetsNoIPv6Half) {
  Seed(R"({"interfaces":[{"alias":"Ethernet","index":7,"addresses":["192.168.1.10/24"]},
                         {"alias":"lo","index":1,"type":24,"addresses":["127.0.0.1/8","::1/128"]},
                         {"alias":"qv0","index":31,"type":53}],
           "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"}]})");
  auto undo = Hijack(Handle(), {}, {});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();
  for (const auto& r : Routes()) EXPECT_EQ(r.prefix.find(':'), std::string::npos) << r;
  // Without the IPv6 half the TUN gets the handle's address alone.
  EXPECT_EQ(Tun().addresses, std::vector<std::string>{"198.51.100.1/30"});
  EXPECT_NE(base::LogCaptureTake().find("v6blocked=false"), std::string::npos);
  (*undo)();
}

TEST_F(Capture, RefusalsAndFailedInstallsLeaveNoRouteBehind) {
  const auto before = Routes();
  struct Case {
    const char* name;
    TUNHandle tun;
    std::vector<std::string> user;
    std::string want;  // the whole text, or its beginning when it ends in "…"
  } cases[] = {
      {"luid", Handle(0), {}, "qv: the wintun adapter LUID is missing (OpenTUN never filled it in)"},
      {"address", Handle(kTun, "198.51.100.1"), {}, "parsing the TUN address \"198.51.100.1\": …"},
      // A bare address is refused by the route plan although the crash floor would permit it as a /32.
      {"bare user entry",
       Handle(),
       {"198.51.100.200/32", "203.0.113.9"},
       "parsing the route prefix \"203.0.113.9\": …"},
      {"garbage user entry", Handle(), {"nonsense/8"}, "parsing the route prefix \"nonsense/8\": …"},
  };
  for (const auto& c : cases) {
    auto undo = Hijack(c.tun, {"203.0.113.7/32"}, c.user);
    ASSERT_FALSE(undo.ok()) << c.name;
    std::string want = c.want;
    // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken as
    // one character.
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string("…").size());
      EXPECT_EQ(undo.error().Message().substr(0, want.size()), want) << c.name;
    } else {
      EXPECT_EQ(undo.error().Message(), want) << c.name;
    }
    // In the user-entry cases valid prefixes stand ahead of the bad one. Whatever went in for them
    // must be gone again, which also gives the next case a clean start.
    EXPECT_EQ(Routes(), before) << c.name;
    EXPECT_FALSE(winfw::DNSLeakHeld()) << c.name;
    EXPECT_EQ(FloorFilters(), 0u) << c.name;
  }

  // A default route exists, but it leads into the TUN itself. It cannot serve as the way around
  // the tunnel, so the probe must pass over it.
  Seed(R"({"interfaces":[{"alias":"Ethernet","index":7,"addresses":["192.168.1.10/24"]},
                         {"alias":"qv0","index":31,"type":53}],
           "routes":[{"prefix":"0.0.0.0/0","next_hop":"0.0.0.0","interface":"qv0"}]})");
  auto undo = Hijack(Handle(), {}, {});
  ASSERT_FALSE(undo.ok());
  EXPECT_EQ(undo.error().Message(),
            "probing the physical default route: no physical default route (0.0.0.0/0) was found");
}

// The block is taken on the Ethernet adapter before the capture starts. The capture then goes on
// without its own block, and its undo must not release one it did not take.
TEST_F(Capture, ADNSLeakBlockHeldElsewhereIsLoggedAndLeftAlone) {
  ASSERT_FALSE(winfw::BlockDNSLeak(kEth, {}));
  auto undo = Hijack(Handle(), {}, {});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();
  const std::string log = base::LogCaptureTake();
  EXPECT_NE(
      log.find("windows: could not enable the WFP DNS leak protection (the route hijack is still in effect): "
               "winfw: DNS 泄漏防护已启用"),
      std::string::npos);
  EXPECT_NE(log.find("WFP-DNS=false"), std::string::npos);
  (*undo)();
  EXPECT_TRUE(winfw::DNSLeakHeld());
}

// A Core killed without its undo leaves its routes recorded: the next Core's undo, or the
// clean-up after a proven stop, takes exactly those away, and a route someone else added
// before any Core stays whatever happens.
TEST_F(Capture, AKilledCoresRoutesGoWithTheNextUndoOrTheCleanUpAndNoOneElsesDo) {
  AddRoute("10.0.0.0/8", "192.168.1.1", kEth);
  const auto before = Routes();
  for (bool nextCore : {true, false}) {
    SCOPED_TRACE(nextCore ? "next Core" : "clean-up");
    // The returned undo is dropped without being called, and dropping it must not run it.
    ASSERT_TRUE(Hijack(Handle(), {"203.0.113.7/32"}, {}).ok());  // killed: its undo never runs
    // Proves that routes were really left over; without this the final comparison could pass with
    // nothing to clean.
    ASSERT_GT(Routes().size(), before.size());
    if (nextCore) {
      // A different server on purpose: the .7 route is not in this plan, so the undo can only know
      // of it from the record.
      auto undo = Hijack(Handle(), {"203.0.113.8/32"}, {});
      ASSERT_TRUE(undo.ok()) << undo.error().Message();
      (*undo)();
    } else {
      RemoveRecordedRoutes();
    }
    EXPECT_EQ(Routes(), before);
    // The record goes once its routes are gone, so a later run does not act on stale entries.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/C/ProgramData/qv/state/core-routes"));
  }
}

TEST_F(Capture, RehijackAddsWhatIsNewKeepsTheRestAndTheUndoTakesItAll) {
  const auto before = Routes();
  auto undo = Hijack(Handle(), {"203.0.113.7/32"}, {});
  ASSERT_TRUE(undo.ok()) << undo.error().Message();
  const auto captured = Routes();

  // The server moved to .8: its new route comes in, the old one stays.
  ASSERT_FALSE(RehijackRoutes(Handle(), {"203.0.113.8/32"}, {}));
  auto routes = Routes();
  // Everything else in the new plan is already installed, so only the .8 route is added, at the
  // end of the table.
  EXPECT_EQ(routes.size(), captured.size() + 1);
  EXPECT_EQ(routes.back(), (R{"203.0.113.8/32", "192.168.1.1", kEth}));
  EXPECT_NE(std::find(routes.begin(), routes.end(), R{"203.0.113.7/32", "192.168.1.1", kEth}), routes.end());

  (*undo)();
  // This undo was made before the rehijack, yet it also takes the .8 route away.
  EXPECT_EQ(Routes(), before);
}

// The sentinel tells a caller that the table is as it was. WatchRoutesReady relies on this: such a
// failure does not start its 300 s wait, so the next tick may try again.
TEST_F(Capture, RehijackRefusalsTouchNoRouteAndSaySo) {
  auto err = RehijackRoutes(Handle(0), {}, {});
  EXPECT_TRUE(base::Is(err, ErrRehijackLeftRoutesUnchanged));
  EXPECT_EQ(err.Message(),
            "rehijack left the installed routes unchanged: qv: the wintun adapter LUID is missing");

  Seed(R"({"interfaces":[{"alias":"qv0","index":31,"type":53}],"routes":[]})");
  err = RehijackRoutes(Handle(), {}, {});
  EXPECT_TRUE(base::Is(err, ErrRehijackLeftRoutesUnchanged));
  EXPECT_EQ(
      err.Message(),
      "rehijack left the installed routes unchanged: probing the physical default route: no physical default "
      "route (0.0.0.0/0) was found");
  EXPECT_TRUE(Routes().empty());

  // An install failure is not the sentinel: routes may have changed.
  Seed(kDesktop);
  // A server entry without a prefix length is refused, but only when the installation reaches it.
  err = RehijackRoutes(Handle(), {"203.0.113.7"}, {});
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrRehijackLeftRoutesUnchanged));
  // The desktop is seeded with two routes, so more than two means that some were added before the
  // failure.
  EXPECT_GT(Routes().size(), 2u);  // the private ranges went in before the bad entry
}

TEST(CrashFloorPermit, BuiltInsThenServersThenUsersEachOnce) {
  std::vector<std::string> got;
  for (const auto& p : CrashFloorPermit(
           {" 203.0.113.7 ", "203.0.113.7/32", "fe80::1%eth0", "10.1.2.3/8"},
           {"198.51.100.77/24", "not an address", "2001:db8::1", "", "1.2.3.4/33", "198.51.100.0/24"}))
    got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                           "100.64.0.0/10", "127.0.0.0/8", "::1/128", "fe80::/10", "fc00::/7",
                                           "ff00::/8", "255.255.255.255/32", "224.0.0.0/4", "203.0.113.7/32",
                                           "fe80::1/128", "198.51.100.0/24", "2001:db8::1/128"}));
}

}  // namespace
}  // namespace qv::capture
