/*
 * Checks the data plane's helpers and the order in which its TUN steps are set up and undone.
 * PipeTUN stands in for the platform's open function with an in-memory device, so the tests of
 * OpenRunTUN and DebugTUN run real open and close paths without a driver. A flag set by its Close
 * shows whether the adapter was really removed. Log capture brackets the calls whose only visible
 * result here is what they log.
 */
#include "core/dataplane/dataplane.h"
#include "core/dataplane/dataplane_internal.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/startfailure/startfailure.h"
#include "platform/wintun/wintun.h"

namespace qv::dataplane {
namespace {

TEST(RuntimeFacts, IPv4BypassAndUDPReadiness) {
  auto ip = [](const char* s) { return *base::IPAddr::Parse(s); };
  // Four addresses go in and two texts come out: the repeat is dropped, the mapped address is
  // unmapped, and the plain IPv6 one is left out.
  EXPECT_EQ(
      runtimeIPv4Bypass({ip("203.0.113.5"), ip("203.0.113.5"), ip("::ffff:198.51.100.7"), ip("2001:db8::1")}),
      (std::vector<std::string>{"203.0.113.5/32", "198.51.100.7/32"}));

  auto yes = [] { return true; };
  auto no = [] { return false; };
  // The first three rows have both transports healthy, so only the mode can make them not
  // required; "Proxy" pins the case-sensitive match. The rows with {} pass an empty function,
  // which must count as unhealthy and not be called.
  struct Case {
    std::string mode;
    std::function<bool()> main, udp;
    std::pair<bool, bool> want;
  } cases[] = {
      {"block", yes, yes, {false, false}}, {"direct-realtime", yes, yes, {false, false}},
      {"Proxy", yes, yes, {false, false}}, {"proxy", no, yes, {true, true}},
      {"proxy", yes, {}, {true, true}},    {"proxy", no, {}, {true, false}},
      {"proxy", {}, {}, {true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(udpRuntimeReadiness(c.mode, c.main, c.udp), c.want) << c.mode;
}

TEST(NamedEgresses, WiredOrLoggedAsBlocked) {
  dialer::Dialer d;
  config::Config cfg;
  base::LogCaptureStart();
  WireRunNamedEgresses(cfg, d);
  // With no entries the function returns before it logs anything.
  EXPECT_EQ(base::LogCaptureTake(), "");

  // The second address has no port, so the SOCKS5 client refuses it. Both messages are expected
  // from one call, which shows that a bad entry does not stop the wiring of a good one.
  cfg.Egress = {{"office", "127.0.0.1:1080"}, {"broken", "no port here"}};
  base::LogCaptureStart();
  WireRunNamedEgresses(cfg, d);
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("named egress \"office\" → 127.0.0.1:1080"), std::string::npos) << log;
  EXPECT_NE(
      log.find("named egress \"broken\" could not be wired up (its prefixes will be blocked, never falling "
               "back to direct): "),
      std::string::npos)
      << log;
}

// An adapter over an in-memory device, as the platform would open it.
base::Result<winplat::OpenedTUN> PipeTUN(const std::string& name, const std::string& addr, uint32_t mtu,
                                         bool* closed) {
  // Only the device end of the pipe is used; the endpoint made from it supplies both the link and
  // the close function.
  auto pipe = platform::wintun::NewPipe(name, mtu);
  auto [link, close] =
      tun::NewWGEndpoint(std::shared_ptr<platform::wintun::Device>(std::move(pipe.Device)), mtu);
  winplat::OpenedTUN t;
  t.Link = link;
  t.Handle.Name = name;
  t.Handle.Addr = addr;
  t.Handle.MTU = mtu;
  // An arbitrary value that the test can look for in the handle OpenRunTUN returns.
  t.Handle.LUID = 42;
  // Writes through the caller's pointer, so the flag has to outlive the returned Close.
  t.Close = [close, closed] {
    close();
    *closed = true;
  };
  return t;
}

TEST(OpenRunTUN, RegistersTheEngineAfterTheAdapter) {
  // Declared ahead of the undo list, whose closures hold the engine, so that the runtime is
  // destroyed after them; the engine keeps a plain pointer to it.
  base::Runtime rt({.Threads = 1, .Loops = 2});
  ASSERT_TRUE(rt.Start().ok());
  bool closed = false;
  RunDataPlane dp;
  dp.Dialer = std::make_shared<dialer::Dialer>();
  dp.Counters = std::make_shared<stats::Counters>();
  config::Config cfg;
  cfg.Mode = "router";
  cfg.Router.LANCIDRs = {"192.168.50.0/24"};
  std::vector<std::pair<std::string, std::function<void()>>> undo;
  auto h = OpenRunTUN(
      rt, cfg, dp, nullptr, {"qvt0", "198.51.100.1/30", 1400},
      [&](const std::string& n, const std::string& a, uint32_t m) { return PipeTUN(n, a, m, &closed); },
      [&](const std::string& name, std::function<void()> f) { undo.emplace_back(name, std::move(f)); });
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->Name, "qvt0");
  EXPECT_EQ(h->LUID, 42u);
  EXPECT_TRUE(h->RouterMode);
  EXPECT_EQ(h->LANCIDRs, cfg.Router.LANCIDRs);
  ASSERT_EQ(undo.size(), 2u);
  EXPECT_EQ(undo[0].first, "close TUN");
  EXPECT_EQ(undo[1].first, "close engine");
  // Runs the steps in reverse order of registration, the engine before the adapter whose link it
  // uses.
  undo[1].second();
  undo[0].second();
  EXPECT_TRUE(closed);

  // Emptied so that the last check can prove that the failed open registered no step.
  undo.clear();
  auto failed = OpenRunTUN(
      rt, cfg, dp, nullptr, {"qvt0", "198.51.100.1/30", 1400},
      [](const std::string&, const std::string&, uint32_t) {
        return base::Result<winplat::OpenedTUN>(base::New("no driver"));
      },
      [&](const std::string& name, std::function<void()> f) { undo.emplace_back(name, std::move(f)); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "opening the TUN: no driver");
  // The code comes from the tag put on the error, as the message text does not contain it.
  EXPECT_EQ(startfailure::StartFailureCode(failed.error()), "tun_open_failed");
  EXPECT_TRUE(undo.empty());
}

TEST(DebugTUNCommand, OpensWaitsAndRemoves) {
  auto err = base::New("creating the wintun adapter: refused");
  base::LogCaptureStart();
  // The background context never ends, so this call returns only because a failed open leaves
  // before the wait.
  auto got = DebugTUN(base::Context::Background(), "qv0", "198.51.100.1/30", 1500,
                      [&](const std::string&, const std::string&, uint32_t) {
                        return base::Result<winplat::OpenedTUN>(err);
                      });
  EXPECT_TRUE(base::Is(got, err));
  // The same text as well as a match shows that no prefix was added to the platform's error.
  EXPECT_EQ(got.Message(), err.Message());
  EXPECT_EQ(base::LogCaptureTake(), "");

  bool closed = false;
  // The time-out plays the part of the quit signal: it ends the wait after about 50 ms.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  base::LogCaptureStart();
  // An empty error converts to false, so this expects the command to end without one.
  EXPECT_FALSE(DebugTUN(
      ctx, "qv0", "198.51.100.1/30", 1500,
      [&](const std::string& n, const std::string& a, uint32_t m) { return PipeTUN(n, a, m, &closed); }));
  cancel({});
  std::string log = base::LogCaptureTake();
  EXPECT_TRUE(closed);
  EXPECT_NE(log.find("debug-tun: created TUN \"qv0\" (mtu=1500); no tunnel is started"), std::string::npos)
      << log;
  EXPECT_NE(log.find("debug-tun: got the quit signal, removing the TUN…"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::dataplane
