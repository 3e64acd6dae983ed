// The deep test's run with a scripted helper, a counting canary and a clock that moves only
// when the run sleeps: no test waits in real time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "leakcheck/leakserve/deep.h"

namespace qv::leakserve {
namespace {

using namespace std::chrono_literals;
using leakhelper::Request;
using leakhelper::Response;

class countingCanary : public Canary, public CanaryMarker {
 public:
  std::atomic<int> fired{0};
  // Set, each firing lasts a while, and a little past the end of its context, and is
  // counted here while it runs.
  std::atomic<int>* lingering = nullptr;
  std::atomic<int>* lingered = nullptr;  // every such firing begun
  void Fire(const base::Context& ctx) override {
    ++fired;
    if (!lingering) return;
    ++*lingered;
    ++*lingering;
    (void)ctx.WaitFor(30ms);
    std::this_thread::sleep_for(50ms);
    --*lingering;
  }
  leakcheck::CanaryMarks Marks() override { return {}; }
  std::vector<TimePoint> Reached() override { return {}; }
};

// Answers the run's requests; a block can be held until the run's context ends or be
// turned into the helper dying.
class scriptedHelper : public leakhelper::Helper {
 public:
  std::atomic<bool> alive{true};
  std::atomic<int> quits{0};
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<int> firedAtStop;  // the canary's count at each capture_stop
  std::function<int()> fired;
  bool withServer = true;
  std::function<base::Result<Response>(const base::Context&)> onBlock;
  std::function<void(const Request&)> onRequest;  // sees each request first, on the run's thread
  leakhelper::RestoreReport quitReport{true, {}};

  bool Alive() override { return alive; }
  base::Result<Response> Do(const base::Context& ctx, Request r) override {
    {
      std::lock_guard l(mu);
      ops.push_back(r.Op);
    }
    if (onRequest) onRequest(r);
    if (!alive) return leakhelper::ErrHelperGone;
    Response a;
    a.ID = r.ID;
    a.OK = true;
    if (r.Op == "block" && onBlock) return onBlock(ctx);
    if (r.Op == "capture_stop") {
      std::lock_guard l(mu);
      firedAtStop.push_back(fired ? fired() : 0);
      a.Complete = true;
      if (withServer) {
        leakcheck::OutPacket p;
        p.Dst = *base::AddrPort::Parse("203.0.113.5:443");
        p.Proto = "udp";
        p.SrcPort = 40000;
        p.Bytes = 40000;
        a.Packets.push_back(p);
      }
    }
    return a;
  }
  base::Result<leakhelper::RestoreReport> Quit(const base::Context&) override {
    ++quits;
    alive = false;
    return quitReport;
  }
  std::vector<std::string> Ops() {
    std::lock_guard l(mu);
    return ops;
  }
};

class Deep : public ::testing::Test {
 protected:
  void SetUp() override {
    helper = std::make_shared<scriptedHelper>();
    helper->fired = [this] { return canaryFires.load(); };
  }
  std::shared_ptr<DeepSession> Make() {
    DeepDeps d;
    d.Launch = [this](const base::Context& ctx, const leakcheck::Lang&)
        -> base::Result<std::shared_ptr<leakhelper::Helper>> {
      ++launches;
      if (launchErr) return launchErr;
      (void)ctx;
      return std::shared_ptr<leakhelper::Helper>(helper);
    };
    d.NewCanary = [this] {
      auto c = std::make_shared<countingCanary>();
      if (lingerFires) c->lingering = &firesUnderWay, c->lingered = &firesBegun;
      canaries.push_back(c);
      return std::make_pair(std::shared_ptr<Canary>(c), std::shared_ptr<CanaryMarker>(c));
    };
    d.Network = [this](const base::Context&) -> base::Result<std::pair<std::string, std::string>> {
      return std::make_pair(std::string("en0"), identity);
    };
    d.WifiDevice = [this](const base::Context&) { return wifi; };
    d.Carrier = leakcheck::TunnelOwner::kQVTun;
    d.Clock = [this] { return TimePoint(std::chrono::seconds(now.load())); };
    d.Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds) -> base::Error {
      if (ctx.Done()) return ctx.Err();
      if (!holdClock) now += 1;
      // The page's polls keep the run alive while they come.
      if (polling && session) session->Touch();
      std::this_thread::yield();
      return {};
    };
    session = DeepSession::New(std::move(d));
    return session;
  }
  DeepState WaitFor(const std::string& phase) {
    DeepState s;
    for (int i = 0; i < 5000; ++i) {
      s = session->State("en");
      if (s.Phase == phase) return s;
      std::this_thread::sleep_for(1ms);
    }
    return s;
  }
  std::string Skipped(std::string_view test, const std::string& why, bool complete) {
    leakcheck::DeepWindow w;
    w.Test = std::string(test);
    w.Skipped = why;
    w.Complete = complete;
    w.Carrier = leakcheck::TunnelOwner::kQVTun;
    return leakcheck::JudgeDeep(w).Happened;
  }
  void TearDown() override {
    if (session) session->Shutdown();
  }

  std::shared_ptr<scriptedHelper> helper;
  std::shared_ptr<DeepSession> session;
  std::vector<std::shared_ptr<countingCanary>> canaries;
  std::atomic<int> canaryFires{0};
  bool lingerFires = false;
  std::atomic<int> firesUnderWay{0};
  std::atomic<int> firesBegun{0};
  std::atomic<int> launches{0};
  std::atomic<int64_t> now{1000};
  // Set, the run's sleeps no longer move the clock: only the test does.
  std::atomic<bool> holdClock{false};
  std::atomic<bool> polling{true};
  base::Error launchErr;
  std::string identity = "home-network";
  std::string wifi = "en0";
};

TEST_F(Deep, ACleanRunJudgesThreeStagesAndKeepsItsHelper) {
  Make();
  EXPECT_EQ(session->State("en").Phase, "idle");
  ASSERT_TRUE(session->Start("en").ok());
  auto done = WaitFor("done");
  ASSERT_EQ(done.Phase, "done");
  EXPECT_EQ(done.Progress, 1);
  ASSERT_EQ(done.Findings.size(), 3u);
  EXPECT_EQ(done.Findings[0].ID, "deep_baseline");
  EXPECT_EQ(done.Findings[1].ID, "deep_tunnel_drop");
  EXPECT_EQ(done.Findings[2].ID, "deep_network_change");
  EXPECT_TRUE(done.Closing.has_value());
  EXPECT_FALSE(done.Restore.has_value());
  EXPECT_EQ(helper->Ops(), (std::vector<std::string>{"capture_start", "capture_stop", "capture_start", "block",
                                                     "capture_stop", "capture_start", "wifi_cycle",
                                                     "capture_stop"}));
  // A burst of 20 and a firing every 5 s for 30 s; the firings run on their own tasks.
  std::this_thread::sleep_for(20ms);
  int baseline = 0;
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(1ms))
    if ((baseline = canaries[0]->fired.load()) >= 26) break;
  EXPECT_EQ(baseline, 26);
  EXPECT_EQ(helper->quits.load(), 0);
  // The helper serves the next run, with no password.
  ASSERT_TRUE(session->Start("en").ok());
  EXPECT_EQ(session->State("en").Phase == "authorizing", false);
  WaitFor("done");
  EXPECT_EQ(launches.load(), 1);
}

TEST_F(Deep, StartTwiceAndANotAuthorizedLaunch) {
  launchErr = leakhelper::ErrNotAuthorized;
  Make();
  // The run cannot have got past the launch before the second Start: it is still under mu.
  ASSERT_TRUE(session->Start("en").ok());
  auto again = session->Start("en");
  auto s = WaitFor("not_authorized");
  EXPECT_TRUE(!again || base::Is(again, ErrDeepRunning));
  EXPECT_EQ(s.Phase, "not_authorized");
  EXPECT_TRUE(s.Findings.empty());
  EXPECT_FALSE(s.Restore.has_value());
  EXPECT_EQ(s.Progress, 0);
  // After the refusal a new Start is accepted and asks again.
  launchErr = {};
  ASSERT_TRUE(session->Start("en").ok());
  EXPECT_EQ(WaitFor("done").Phase, "done");
  EXPECT_EQ(launches.load(), 2);
}

TEST_F(Deep, ABusyStartIsRefused) {
  std::atomic<bool> release{false};
  helper->onBlock = [&](const base::Context& ctx) -> base::Result<Response> {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
    Response a;
    a.OK = true;
    return a;
  };
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  WaitFor("running");
  EXPECT_TRUE(base::Is(session->Start("en"), ErrDeepRunning));
  release = true;
  WaitFor("done");
}

TEST_F(Deep, NoServerAndAWiredDeviceSkipTheirStages) {
  helper->withServer = false;
  wifi = "";
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  auto s = WaitFor("done");
  ASSERT_EQ(s.Findings.size(), 3u);
  EXPECT_EQ(s.Findings[1].Happened, Skipped("deep_tunnel_drop", "no_server", true));
  EXPECT_EQ(s.Findings[2].Happened, Skipped("deep_network_change", "not_wifi", true));
  EXPECT_EQ(helper->Ops(), (std::vector<std::string>{"capture_start", "capture_stop"}));
}

TEST_F(Deep, AStopDuringTheBlockQuitsTheHelperAndShowsAFailedRestore) {
  helper->quitReport = {false, {"sudo pfctl -a com.apple/251.qv-leaktest -F all"}};
  helper->onBlock = [this](const base::Context& ctx) -> base::Result<Response> {
    session->Stop();
    ctx.WaitFor(5s);
    return ctx.Err();
  };
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  auto s = WaitFor("done");
  ASSERT_EQ(s.Findings.size(), 3u);
  EXPECT_EQ(s.Findings[1].Happened, Skipped("deep_tunnel_drop", "stopped", false));
  EXPECT_EQ(s.Findings[2].Happened, Skipped("deep_network_change", "stopped", false));
  EXPECT_EQ(helper->quits.load(), 1);
  ASSERT_TRUE(s.Restore.has_value());
  EXPECT_EQ(s.Restore->Commands, helper->quitReport.Commands);
}

TEST_F(Deep, AStopWithAGoodRestoreShowsNoReport) {
  helper->onBlock = [this](const base::Context& ctx) -> base::Result<Response> {
    session->Stop();
    ctx.WaitFor(5s);
    return ctx.Err();
  };
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  auto s = WaitFor("done");
  EXPECT_EQ(helper->quits.load(), 1);
  EXPECT_FALSE(s.Restore.has_value());
  // The stopped run's helper is not kept: the next run asks for the password again.
  helper->alive = true;
  helper->onBlock = nullptr;
  ASSERT_TRUE(session->Start("en").ok());
  WaitFor("done");
  EXPECT_EQ(launches.load(), 2);
}

TEST_F(Deep, AHelperKilledDuringTheBlockLeavesTheManualCommands) {
  helper->onBlock = [this](const base::Context&) -> base::Result<Response> {
    helper->alive = false;
    return leakhelper::ErrHelperGone;
  };
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  auto s = WaitFor("done");
  ASSERT_EQ(s.Findings.size(), 3u);
  EXPECT_EQ(s.Findings[1].Happened, Skipped("deep_tunnel_drop", "helper_failed", false));
  EXPECT_EQ(s.Findings[2].Happened, Skipped("deep_network_change", "helper_failed", false));
  ASSERT_TRUE(s.Restore.has_value());
  EXPECT_FALSE(s.Restore->OK);
  EXPECT_EQ(s.Restore->Commands, (std::vector<std::string>{"sudo pfctl -a com.apple/251.qv-leaktest -F all",
                                                           "networksetup -setairportpower en0 on"}));
  EXPECT_EQ(helper->quits.load(), 0);
}

TEST_F(Deep, PageSilenceEndsTheRunAsStopped) {
  polling = false;
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  auto s = WaitFor("done");
  ASSERT_EQ(s.Findings.size(), 3u);
  EXPECT_EQ(s.Findings[0].Happened, Skipped("deep_baseline", "stopped", false));
  EXPECT_EQ(helper->quits.load(), 1);  // the run context ended: the helper is quit
}

// A run that ends leaves no firing of its canary behind: each is joined with the run.
TEST_F(Deep, TheRunsEndJoinsTheCanarysFirings) {
  lingerFires = true;
  Make();
  ASSERT_TRUE(session->Start("en").ok());
  // Past the first burst of 20: the run is firing on its own beside its steps.
  for (int i = 0; i < 10000 && firesBegun.load() <= 20; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(firesBegun.load(), 20);
  session->Shutdown();
  EXPECT_EQ(firesUnderWay.load(), 0);
}

TEST_F(Deep, ProgressIsCappedUntilDone) {
  std::atomic<bool> release{false};
  // The clock stands still from the drop stage's capture on. Held only once the block has
  // started (on a task of its own), the run's sleeps beside it could carry the clock past
  // the whole scale on a loaded machine before the test reads the progress.
  int captures = 0;
  helper->onRequest = [&](const Request& r) {
    if (r.Op == "capture_start" && ++captures == 2) holdClock = true;
  };
  helper->onBlock = [&](const base::Context& ctx) -> base::Result<Response> {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
    Response a;
    a.OK = true;
    return a;
  };
  polling = true;
  Make();
  ASSERT_TRUE(session->Start("zh-Hans").ok());
  for (int i = 0; i < 5000 && helper->Ops().size() < 4; ++i) std::this_thread::sleep_for(1ms);
  auto s = session->State("en");
  EXPECT_EQ(s.Phase, "running");
  EXPECT_EQ(s.Step, leakcheck::DeepStepText("deep_tunnel_drop", "en"));
  EXPECT_GT(s.Progress, 0);
  EXPECT_LT(s.Progress, 0.99);
  now += 186;
  session->Touch();
  EXPECT_EQ(session->State("en").Progress, 0.99);
  holdClock = false;
  release = true;
  WaitFor("done");
}

TEST(DeepNetwork, ThisEditionHasNoNetworkToName) {
  auto n = LiveNetworkIdentity({});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "no physical network interface with an IPv4 address");
}

TEST(Canary, EachFiringSendsFourProbesAndOneFreshName) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{2, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto t = CanaryTargetsFor({"", "", "stun:stun.leak.test:" + std::to_string(ntohs(a.sin_port)),
                             "https://trace.leak.test/cdn-cgi/trace"});
  EXPECT_EQ(t.HTTPSAddr, "trace.leak.test:443");
  EXPECT_EQ(t.DNSSuffix, ".leak.test");
  std::mutex mu;
  std::vector<std::string> asked;
  auto lookup = [&](const base::Context&, const std::string& host) -> std::vector<base::IPAddr> {
    std::lock_guard l(mu);
    asked.push_back(host);
    if (host == "stun.leak.test") return {*base::IPAddr::Parse("127.0.0.1")};
    return {};
  };
  auto [canary, marker] = NewLiveCanary(t, lookup);
  canary->Fire({});
  auto before = marker->Marks();
  canary->Fire({});
  std::vector<std::string> got;
  char buf[2048];
  for (int i = 0; i < 8; ++i) {
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    ASSERT_EQ(n, 1200);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(udp);
  // Every probe the same but for its transaction id.
  std::set<std::string> ids;
  for (const auto& g : got) {
    EXPECT_EQ(g.substr(0, 8), got[0].substr(0, 8));
    EXPECT_EQ(g.substr(20), got[0].substr(20));
    ids.insert(g.substr(8, 12));
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(got[0][0]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(got[0][1]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(got[0][20]), 0x88);

  auto after = marker->Marks();
  EXPECT_EQ(before.QNames.size(), 1u);
  EXPECT_EQ(before.Flows.size(), 1u);
  EXPECT_EQ(after.QNames.size(), 2u);
  EXPECT_EQ(after.Flows.size(), 2u);
  const std::regex name("[0-9a-f]{16}\\.leak\\.test");
  for (const auto& n : after.QNames) EXPECT_TRUE(std::regex_match(n, name)) << n;
  for (const auto& f : after.Flows) {
    EXPECT_EQ(f.Proto, "udp");
    EXPECT_EQ(f.Dst.String(), "127.0.0.1");
    EXPECT_NE(f.Port, 0);
  }
  // No TLS connection on this edition.
  EXPECT_TRUE(marker->Reached().empty());
}

TEST(Canary, AStunHostThatDoesNotResolveSendsNothing) {
  auto t = CanaryTargetsFor({"", "", "stun:nowhere.test:3478", "https://trace.test/"});
  auto [canary, marker] = NewLiveCanary(t, [](const base::Context&, const std::string&) {
    return std::vector<base::IPAddr>{};
  });
  canary->Fire({});
  EXPECT_TRUE(marker->Marks().Flows.empty());
  EXPECT_EQ(marker->Marks().QNames.size(), 1u);  // marked before the query left
}

}  // namespace
}  // namespace qv::leakserve
