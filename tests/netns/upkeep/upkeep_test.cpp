// The route upkeep of a capture in a namespace of its own: the routes-ready repair and the
// server-bypass refollow, each reaching the kernel's routes through the real control
// server's hooks, the real re-capture and the enforcing platform. The host namespace has
// one network card (Ethernet) and the adapter; the uplink namespace holds the proxy
// server's two addresses and a DNS server of the test's own whose answer for the
// server's name the test changes. The long waits of the workers are scripted ticks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/bypass/bypass.h"
#include "core/capture/capture.h"
#include "core/capture/step.h"
#include "core/control/control.h"
#include "core/livechange/livechange.h"
#include "core/rundns/resolver.h"
#include "core/upkeep/upkeep.h"
#include "core/winplat/winplat.h"
#include "outbound/netconn/run_sync.h"
#include "platform/enforce/netns_testing.h"
#include "platform/iphlp/iphlp.h"
#include "support/netns.h"

namespace qv {
namespace {

using namespace nstest;
using namespace std::chrono_literals;
namespace iphlp = platform::iphlp;
using Clock = std::chrono::steady_clock;

const std::string kHost = "qvuph" + std::to_string(getpid());
const std::string kUplink = "qvupu" + std::to_string(getpid());
constexpr const char* kGateway = "10.98.0.1";   // also the DNS server
constexpr const char* kFirst = "203.0.113.40";  // where proxy.test points at first
constexpr const char* kMoved = "203.0.113.41";  // and after the move
constexpr const char* kWeb = "192.0.2.80";
constexpr const char* kLink = "ss://aes-128-gcm:pw@proxy.test:8388";

std::string g_root;
// The namespace's DNS server, whose answer for every name the tests change.
DNSResponder* g_dns = nullptr;

std::string RouteGet(const std::string& dest) {
  return Out("ip -n " + kHost + " route get " + dest);
}

// Ticks at the given seconds from now.
capture::TickFunc Ticks(std::deque<int> at) {
  auto start = Clock::now();
  return [at, start]() mutable -> std::optional<Clock::time_point> {
    if (at.empty()) return std::nullopt;
    auto t = start + std::chrono::seconds(at.front());
    at.pop_front();
    return t;
  };
}

// The capture of this namespace with the control server that holds its repairs.
class UpkeepNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"addresses":["10.98.0.2/24"],"dns":["10.98.0.1"],
       "ipv6":false}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.98.0.1","interface":"Ethernet"},
               {"prefix":"10.98.0.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(iphlp::Seed(*m));
    Answer(kFirst);
    config_ = g_root + "/config.yaml";
    std::ofstream(config_) << "server: \"" << kLink << "\"\n"
                           << "data_dir: " << g_root << "/data\n"
                           << "dns:\n    china: \"" << kGateway << "\"\n";

    auto tun = winplat::OpenTUN("qv0", "198.51.100.1/30", 1400);
    ASSERT_TRUE(tun.ok()) << tun.error().Message();
    tun_ = std::make_unique<winplat::OpenedTUN>(std::move(*tun));

    auto resolver = rundns::NewResolver(kGateway, std::make_shared<netconn::NetDialer>(2s));
    bypass::Resolver r;
    r.ResolveAll = [resolver](const base::Context& ctx,
                              const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
      boost::asio::io_context io;
      return netconn::RunSync(io, resolver->ResolveAll(ctx, host));
    };
    bypass_ = bypass::WireBypass(config_, false, {{"proxy.test", {*base::IPAddr::Parse(kFirst)}}}, {}, r, {},
                                 "198.18.0.0/15");

    auto undo = capture::Hijack(tun_->Handle, bypass_.Store->CIDRs(), {});
    ASSERT_TRUE(undo.ok()) << undo.error().Message();
    undo_ = *undo;
    ready_ = true;

    recapturer_ = std::make_shared<livechange::LiveMutator>(
        livechange::Options{.Plat = std::make_shared<capture::WindowsHijacker>(),
                            .Swap = nullptr,
                            .UDPSwap = nullptr,
                            .Tun = tun_->Handle,
                            .ServerBypass = {},
                            .Store = bypass_.Store,
                            .UserBypass = {},
                            .Routes = {[this] { return ready_.load(); }, [this](bool v) { ready_ = v; }},
                            .Label = {}});
    control::Options o;
    o.SocketPath = g_root + "/qv.sock";
    o.Lock = std::make_shared<std::mutex>();
    o.RefreshBypass = bypass_.Refresh;
    o.Repair = upkeep::NewRepairs({o.Lock, nullptr, bypass_.Refresh,
                                   [this](const base::Context& c) { return recapturer_->Rehijack(c); },
                                   [this](const base::Context&) -> base::Error {
                                     ++rebuilds_;
                                     return {};
                                   }});
    o.RuleHistory = [] { return std::optional<status::RuleHistorySnapshot>(); };
    o.OnControlReady = [this](const control::Hooks& h) { hooks_ = h; };
    auto srv = control::Server::Serve(base::Context::Background(), std::move(o));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(*srv);
    base::LogCaptureStart();
  }
  void TearDown() override {
    (void)base::LogCaptureTake();
    if (server_) server_->Close();
    if (undo_) undo_();
    if (tun_) tun_->Close();
  }
  // What the namespace's DNS server answers for proxy.test from now on.
  void Answer(const std::string& ip) { g_dns->SetAnswer(ip.c_str()); }
  std::function<bool()> Ready() {
    return [this] { return ready_.load(); };
  }

  std::string config_;
  std::unique_ptr<winplat::OpenedTUN> tun_;
  bypass::WiredBypass bypass_;
  capture::UndoFunc undo_;
  std::atomic<bool> ready_{false};
  std::atomic<int> rebuilds_{0};
  control::Hooks hooks_;
  std::shared_ptr<livechange::LiveMutator> recapturer_;
  std::unique_ptr<control::Server> server_;
};

TEST_F(UpkeepNetns, TheNextTickAfterTheFlagFallsReinstallsTheCaptureRoutes) {
  ASSERT_NE(RouteGet(kWeb).find("dev qv0"), std::string::npos) << RouteGet(kWeb);
  // A route change that failed halfway: one half-default route gone, the flag down.
  ASSERT_FALSE(iphlp::DeleteIpForwardEntry2({"128.0.0.0/1", "0.0.0.0", tun_->Handle.LUID, 0, 0}));
  ready_ = false;
  ASSERT_EQ(RouteGet(kWeb).find("dev qv0"), std::string::npos) << RouteGet(kWeb);

  auto ctx = base::Context::Background();
  capture::WatchRoutesReady(
      Ready(), [&] { return hooks_.ReinstallRoutesIfNotReady(ctx, Ready()); }, Ticks({30, 60}));

  const std::string log = base::LogCapturePeek();
  EXPECT_NE(log.find("routes_ready is false while qv is running"), std::string::npos) << log;
  EXPECT_NE(log.find("routes_ready: reinstalled the capture routes"), std::string::npos) << log;
  EXPECT_NE(log.find("routes_ready recovered: the capture routes are marked installed again"),
            std::string::npos);
  EXPECT_TRUE(ready_);
  EXPECT_NE(RouteGet(kWeb).find("dev qv0"), std::string::npos) << RouteGet(kWeb);
  EXPECT_NE(RouteGet(kFirst).find("via 10.98.0.1 dev Ethernet"), std::string::npos) << RouteGet(kFirst);
}

TEST_F(UpkeepNetns, RefollowFollowsTheServerToItsNewAddress) {
  ASSERT_EQ(RouteGet(kMoved).find("via 10.98.0.1 dev Ethernet"), std::string::npos) << RouteGet(kMoved);
  auto ctx = base::Context::Background();
  auto refollow = [&] { return hooks_.RefollowServerBypass(ctx, {kLink}); };

  // Still where it was: checked, nothing reinstalled, nothing rebuilt.
  auto same = refollow();
  EXPECT_EQ(same.Outcome, control::RefollowOutcome::kChecked) << (same.Err ? same.Err.Message() : "");
  EXPECT_FALSE(same.Err);
  EXPECT_EQ(rebuilds_, 0);

  // The name moves; the transport has been down since tick 0, so tick 120 refollows.
  Answer(kMoved);
  upkeep::WatchServerBypass([] { return false; }, refollow, Ticks({0, 30, 60, 90, 120}));

  const std::string log = base::LogCapturePeek();
  EXPECT_NE(log.find("server_bypass_refollow switched to the server's new address"), std::string::npos)
      << log;
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(bypass_.Store->CIDRs(), (std::vector<std::string>{std::string(kMoved) + "/32"}));
  EXPECT_NE(RouteGet(kMoved).find("via 10.98.0.1 dev Ethernet"), std::string::npos) << RouteGet(kMoved);
  EXPECT_TRUE(ready_);
}

// The host with its network card and the filter daemon; the uplink with the server's two
// addresses and, on the gateway's, a DNS server whose answers live a second.
struct World : nstest::WorldBase {
  Program daemon;
  DNSResponder dns;
  bool Up() {
    if (std::string why = platform::enforce::testing::CannotRun(); !why.empty())
      return fail("SKIPPED: " + why);
    const std::string h = "ip -n " + kHost + " ", u = "ip -n " + kUplink + " ";
    if (!AddNamespaces({kHost, kUplink}, nullptr) ||
        !JoinByVeth({kHost, "Ethernet", {"10.98.0.2/24"}}, {kUplink, "wan", {"10.98.0.1/24"}}) ||
        Sh(h + "route add default via 10.98.0.1 dev Ethernet metric 0 && " + u + "addr add " + kFirst +
           "/32 dev lo && " + u + "addr add " + kMoved + "/32 dev lo") != 0)
      return fail("cannot make the namespaces");
    if (!dns.Start(kUplink, kGateway, 53, kFirst, 1)) return fail("a peer did not start");
    g_dns = &dns;
    if (!StartFilterDaemon(daemon, QV_FILTERD, kHost, g_root + "/filterd.log"))
      return fail("a peer did not start");
    if (!EnterNetns(kHost)) return fail("cannot enter " + kHost);
    return true;
  }

  void Down() {
    EnterNetns("");
    daemon.Stop();
    dns.Stop();
    DeleteNamespaces({kHost, kUplink});
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  ::testing::InitGoogleTest(&argc, argv);
  g_root = nstest::MakePlatformRoot("qv-upkeep-netns", true);
  World w;
  return nstest::RunInWorld(w, g_root);
}
