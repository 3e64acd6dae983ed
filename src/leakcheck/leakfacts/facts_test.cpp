/*
 * Checks fact collection with hand-made FactDeps, then the Windows functions against an interface
 * table seeded from JSON. Tests that depend on environment variables change them through EnvGuard,
 * which puts the old values back when it leaves scope. The seeded tests use a fixture that points
 * QV_PLATFORM_ROOT at a fresh temporary directory. The last test runs LiveFactDeps through
 * CollectFactsWithBudget and so covers both halves together.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "leakcheck/leakfacts/leakfacts.h"
#include "platform/iphlp/iphlp.h"

namespace qv::leakfacts {
namespace {

// Records the old value before each change; nullopt means the variable was unset and must be unset
// again, which differs from setting it to an empty string.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void Set(const std::string& k, const char* v) {
    const char* old = std::getenv(k.c_str());
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after setenv or unsetenv.
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      setenv(k.c_str(), v, 1);
    else
      unsetenv(k.c_str());
  }
  // Restores in reverse order, so a key set twice ends with the value it had before the first
  // change.
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
};

TEST(Facts, WithNoPlatformFunctionsOnlyClockAndLanguageAreKnown) {
  EnvGuard env;
  env.Set("TZ", "Asia/Shanghai");
  // Both LC variables outrank LANG, so they must be cleared for LANG to decide the language on any
  // host.
  env.Set("LC_ALL", nullptr);
  env.Set("LC_MESSAGES", nullptr);
  env.Set("LANG", "zh_CN.UTF-8");
  // An empty FactDeps has no functions set, so each platform source is skipped and both route
  // lookups report that they are not available.
  auto f = CollectFactsWithBudget(base::Context::Background(), std::chrono::seconds(5), FactDeps{});
  EXPECT_EQ(f.SystemTimezone, "Asia/Shanghai");
  EXPECT_EQ(f.SystemLanguages, std::vector<std::string>{"zh_CN"});
  EXPECT_EQ(f.DefaultRouteV4.Err, "route lookup is not available on this platform");
  EXPECT_EQ(f.DefaultRouteV6.Err, "route lookup is not available on this platform");
  EXPECT_EQ(f.IPv6DefaultPresent, tristate::Tristate::Unknown());
  EXPECT_TRUE(f.DNSServerEgress.empty());
  EXPECT_TRUE(f.DNSServers.empty());
}

TEST(Facts, IPv6PresenceAndResolverEgress) {
  struct Case {
    const char* name;
    // The answer given for the IPv6 default-route probe; the other lookups do not depend on the
    // case.
    base::Result<std::string> v6;
    tristate::Tristate want;
  };
  std::vector<Case> cases = {
      {"interface", std::string("Ethernet"), tristate::Tristate::True()},
      {"no route", ErrNoRoute, tristate::Tristate::False()},
      {"other failure", base::New("access denied"), tristate::Tristate::Unknown()},
      {"empty name", std::string(""), tristate::Tristate::Unknown()},
  };
  for (const auto& c : cases) {
    FactDeps d;
    d.RouteOf = [&](const base::Context&, const std::string& dest, bool v6) -> base::Result<std::string> {
      if (dest == "10.0.0.53") return base::New("unreachable");
      if (v6 && dest.find(':') != std::string::npos && dest != "fd00::53") return c.v6;
      return std::string(dest == "fd00::53" ? "tun6" : "qv-tun");
    };
    d.Resolvers = [](const base::Context&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"10.0.0.53", "192.168.1.1", "fd00::53"};
    };
    d.CoreState = [](const base::Context&) -> base::Result<CoreStateFacts> {
      return CoreStateFacts{"qv-tun"};
    };
    // The empty budget is zero, so no deadline is added to the background context.
    auto f = CollectFactsWithBudget(base::Context::Background(), {}, d);
    EXPECT_EQ(f.IPv6DefaultPresent, c.want) << c.name;
    // The core named qv-tun as its own interface, so the description carries the qv label.
    EXPECT_EQ(f.DefaultRouteV4.Display, "qv (qv-tun)") << c.name;
    EXPECT_EQ(f.DNSServers.size(), 3u) << c.name;
    EXPECT_EQ(f.DNSServerEgress.count("10.0.0.53"), 0u) << "a failed lookup leaves the server out";
    EXPECT_EQ(f.DNSServerEgress["192.168.1.1"], "qv-tun");
    EXPECT_EQ(f.DNSServerEgress["fd00::53"], "tun6") << "asked as IPv6";
  }
}

// The route again leaves through qv-tun, but without an answer from the core nothing ties that
// name to qv, so the display is the bare interface name.
TEST(Facts, CoreDownFallsBackToPlainNames) {
  FactDeps d;
  d.RouteOf = [](const base::Context&, const std::string&, bool) -> base::Result<std::string> {
    return std::string("qv-tun");
  };
  d.CoreState = [](const base::Context&) -> base::Result<CoreStateFacts> { return base::New("no core"); };
  auto f = CollectFactsWithBudget(base::Context::Background(), {}, d);
  EXPECT_EQ(f.DefaultRouteV4.Display, "qv-tun");
  EXPECT_TRUE(f.QVTunInterface.empty());
}

TEST(Facts, LanguageAndTimezoneRules) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> want;
  };
  // The rows cover trimming and cutting the encoding, a leading dot that keeps ".UTF-8" whole, and
  // a skipped "posix" that lets the next variable decide.
  std::vector<Case> cases = {
      {nullptr, nullptr, "C", {}},
      {" en_US.UTF-8 ", nullptr, "C", {"en_US"}},
      {".UTF-8", nullptr, nullptr, {".UTF-8"}},
      {"posix", "de_DE", nullptr, {"de_DE"}},
      {nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(SystemLanguages(), c.want) << (c.lc_all ? c.lc_all : "-");
  }
  // The first two values have no slash and give an empty name. The others lose the leading colon
  // or the path up to "zoneinfo/".
  for (auto [tz, want] : std::vector<std::pair<const char*, const char*>>{
           {"Local", ""},
           {"UTC", ""},
           {":Asia/Shanghai", "Asia/Shanghai"},
           {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"}}) {
    EnvGuard env;
    env.Set("TZ", tz);
    EXPECT_EQ(SystemTimezone(), want) << tz;
  }
}

// Each test gets its own root directory, so a table seeded by one test is not seen by the next.
class IPHelperMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/qv-leakfacts-XXXXXX";
    root_ = mkdtemp(t);
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("QV_PLATFORM_ROOT");
  }
  // ParseMachine checks the JSON before anything is seeded. A failed assertion returns from this
  // helper only, so the calling test carries on with its next line.
  void Seed(const char* json) {
    auto m = platform::iphlp::ParseMachine(json);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(platform::iphlp::Seed(*m));
  }
  std::string root_;
};

TEST_F(IPHelperMachine, WindowsFunctionsReadTheIPHelper) {
  Seed(R"({"interfaces":[
    {"alias":"Ethernet","index":7,"type":6,"status":"up","addresses":["192.168.1.20/24"],"dns":["192.168.1.1","::ffff:9.9.9.9"]},
    {"alias":"Wi-Fi","index":8,"type":71,"status":"up","addresses":[],"dns":["192.168.1.1","fd00::1"]},
    {"alias":"Down","index":9,"type":6,"status":"down","dns":["10.9.9.9"]},
    {"alias":"tailscale0","index":10,"type":53,"status":"up","addresses":["100.101.102.103/32"]},
    {"alias":"Loopback","index":1,"type":24,"status":"up","addresses":["127.0.0.1/8"]}],
   "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"},
             {"prefix":"192.168.1.0/24","next_hop":"0.0.0.0","interface":"Ethernet"},
             {"prefix":"::/0","next_hop":"fe80::1","interface":"Wi-Fi"}]})");
  auto dns = WindowsResolvers();
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  EXPECT_EQ(*dns, (std::vector<std::string>{"192.168.1.1", "9.9.9.9", "fd00::1"}));

  auto routes = ListWindowsRoutes();
  ASSERT_TRUE(routes.ok()) << routes.error().Message();
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0].Destination, "0.0.0.0/0");
  EXPECT_FALSE((*routes)[0].OnLink);
  EXPECT_TRUE((*routes)[1].OnLink);
  EXPECT_EQ((*routes)[2].Interface, "Wi-Fi");

  auto kinds = ListInterfaceKinds();
  // Types 24, 6 and 53 from the JSON come out as loopback, broadcast and point-to-point.
  EXPECT_EQ(kinds["Loopback"], leakcheck::InterfaceKind::kLoopback);
  EXPECT_EQ(kinds["Ethernet"], leakcheck::InterfaceKind::kBroadcast);
  EXPECT_EQ(kinds["tailscale0"], leakcheck::InterfaceKind::kPointToPoint);
  auto addrs = ListInterfaceAddrs();
  EXPECT_EQ(addrs.count("Wi-Fi"), 0u) << "no addresses, no entry";
  EXPECT_EQ(addrs["Ethernet"], std::vector<std::string>{"192.168.1.20/24"});
  EXPECT_EQ(ListOverlayTenants(), std::vector<std::string>{"tailscale"});

  EXPECT_EQ(WindowsRouteOf("1.1.1.1").value(), "Ethernet");
  // The only IPv6 route is ::/0 on Wi-Fi, so this lookup must pick a different adapter from the
  // IPv4 one above.
  auto v6 = WindowsRouteOf("2606:4700:4700::1111");
  EXPECT_EQ(v6.value(), "Wi-Fi");
}

TEST_F(IPHelperMachine, NoRouteAndNoResolvers) {
  // There is one adapter with an IPv4 default route, no IPv6 route and no resolver, so both error
  // paths can be reached from the same table.
  Seed(
      R"({"interfaces":[{"alias":"Ethernet","index":7,"type":6,"status":"up","addresses":["192.168.1.20/24"]}],
           "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"}]})");
  auto v6 = WindowsRouteOf("2606:4700:4700::1111");
  ASSERT_FALSE(v6.ok());
  EXPECT_TRUE(base::Is(v6.error(), ErrNoRoute));
  EXPECT_EQ(WindowsResolvers().error().Message(), "no DNS servers reported by GetAdaptersAddresses");
  // Follows the no-route error through the live functions: WindowsRouteOf returns ErrNoRoute, its
  // message lands in DefaultRouteV6.Err, and that text is read as False rather than Unknown.
  auto f = CollectFactsWithBudget(base::Context::Background(), std::chrono::seconds(5), LiveFactDeps());
  EXPECT_EQ(f.IPv6DefaultPresent, tristate::Tristate::False());
  EXPECT_EQ(f.DefaultRouteV4.Name, "Ethernet");
  EXPECT_EQ(f.Routes.size(), 1u);
}

}  // namespace
}  // namespace qv::leakfacts
