#include "outbound/tunnel/tunnel.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/bounded_thread.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/socks5/socks5.h"
#include "outbound/tunnel/exec_runner.h"
#include "outbound/tunnel/transport_test_util.h"
#include "outbound/tunnel/tunnel_test_support.h"
#include "support/rig.h"
#include "support/testpeers.h"

namespace qv::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AutoClock;
using testing::FakeRunner;
using testing::Soon;

// One scripted probe: a latency (>= 0) or a failure (-1); `during` runs inside the probe.
struct Step {
  int64_t lat;
  std::function<void()> during = nullptr;
};

// A tunnel over fake runners whose probes follow a script (then succeed with 1 ms).
struct Harness {
  std::shared_ptr<AutoClock> clock;
  std::shared_ptr<Tunnel> t;
  std::mutex m;
  std::vector<double> factoryAt, probeAt;
  std::vector<std::shared_ptr<FakeRunner>> runners;
  std::vector<Step> script;
  size_t next = 0;

  explicit Harness(Duration limit, std::vector<Step> s)
      : clock(std::make_shared<AutoClock>(limit)), script(std::move(s)) {
    t = New(
        "127.0.0.1:1",
        [this](const std::string&) -> base::Result<std::shared_ptr<Runner>> {
          std::lock_guard<std::mutex> lk(m);
          factoryAt.push_back(clock->Secs(clock->Now()));
          auto r = std::make_shared<FakeRunner>();
          runners.push_back(r);
          return std::shared_ptr<Runner>(r);
        },
        [this](const std::string&) -> base::Result<int64_t> {
          Step st{1};
          {
            std::lock_guard<std::mutex> lk(m);
            probeAt.push_back(clock->Secs(clock->Now()));
            if (next < script.size()) st = script[next++];
          }
          if (st.during) st.during();
          if (st.lat < 0) return base::Errorf("probe %d failed", int(next));
          return st.lat;
        });
    t->SetClockForTest(clock);
  }
  // Waits (really, within a bound) until the supervisor has made `probes` probes and then
  // parked past the clock's limit. A probe is recorded as it begins, and what follows it (a
  // restart, the health it reports) happens on the supervisor's thread afterwards: a fixed
  // pause would miss it on a loaded machine, the park does not.
  void settle(size_t probes) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lk(m);
        if (probeAt.size() >= probes && clock->Parked()) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  bool childKilled(size_t i) {
    std::lock_guard<std::mutex> lk(m);
    return i < runners.size() && runners[i]->Killed();
  }
};

std::string takeLog() {
  std::string s = base::LogCaptureTake();
  base::LogCaptureStart();
  return s;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TEST(Backoff, DoublesFromOneSecondAndCapsAtThirty) {
  // Runs that never come up: 10 s start-up limit each, then 1, 2, 4, 8, 16, 30, 30 s.
  Harness h(165s, {});
  h.script.assign(1000, Step{-1});
  base::LogCaptureStart();
  h.t->Start();
  for (int i = 0; i < 3000; i++) {
    {
      std::lock_guard<std::mutex> lk(h.m);
      if (h.factoryAt.size() >= 8 && h.clock->Secs(h.clock->Now()) >= 165) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  auto st = h.t->Stats();
  EXPECT_FALSE(h.t->Stop(Soon()));
  std::vector<double> gaps;
  for (size_t i = 1; i < 8; i++) gaps.push_back(h.factoryAt[i] - h.factoryAt[i - 1]);
  EXPECT_EQ(gaps, (std::vector<double>{11, 12, 14, 18, 26, 40, 40}));
  EXPECT_FALSE(st.Up);
  EXPECT_EQ(st.Restarts, 7);
  EXPECT_TRUE(st.RecentLatencyMS.empty());  // failed start-up probes are not history
  EXPECT_EQ(count(takeLog(), "went unhealthy"), 0);
}

TEST(Steady, TwoFailuresThenSuccessKeepUpThreeInARowEndTheRun) {
  base::LogCaptureStart();
  Harness h(150s, {{5}, {-1}, {-1}, {7}, {-1}, {-1}, {-1}, {9}});
  h.t->Start();
  h.settle(8);
  auto st = h.t->Stats();
  EXPECT_FALSE(h.t->Stop(Soon()));
  EXPECT_EQ(h.probeAt, (std::vector<double>{0.2, 60.2, 61.2, 62.2, 122.2, 123.2, 124.2, 125.4}));
  EXPECT_EQ(h.factoryAt, (std::vector<double>{0, 125.2}));
  EXPECT_TRUE(st.Up);
  EXPECT_EQ(st.LatencyMS, 9);
  EXPECT_EQ(st.Restarts, 1);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.RecentLatencyMS, (std::vector<int64_t>{5, -1, -1, 7, -1, -1, -1, 9}));
  auto log = takeLog();
  EXPECT_EQ(count(log, "qv tunnel (socks 127.0.0.1:1) went unhealthy: probe 7 failed; reconnecting."), 1);
  EXPECT_EQ(count(log, "qv tunnel (socks 127.0.0.1:1) is healthy again: latency=9ms"), 1);
}

TEST(Steady, LegacyProbesEveryFiveSecondsAndIgnoresEvidence) {
  base::LogCaptureStart();
  Harness h(16s, {{5}, {-1}, {-1}, {-1}});
  h.t->SetLegacyProbing();
  h.script[1].during = [&] { h.t->NoteAlive(); };
  h.t->Start();
  h.settle(4);
  auto st = h.t->Stats();
  EXPECT_FALSE(h.t->Stop(Soon()));
  EXPECT_EQ(h.probeAt, (std::vector<double>{0.2, 5.2, 10.2, 15.2}));
  EXPECT_FALSE(st.Up);
  EXPECT_EQ(st.LastError, "probe 4 failed");
  EXPECT_EQ(h.t->ProbeInterval(), Duration(5s));
  takeLog();
}

TEST(Steady, FailureWhileTrafficArrivesIsExcused) {
  base::LogCaptureStart();
  Harness h(121s, {{5}, {-1}, {-1}});
  h.script[1].during = [&] { h.t->NoteAlive(); };
  h.t->Start();
  h.settle(3);
  auto st = h.t->Stats();
  EXPECT_FALSE(h.t->Stop(Soon()));
  // Excused: the next probe after the full interval, not after 1 s; the third only counts once.
  EXPECT_EQ(h.probeAt, (std::vector<double>{0.2, 60.2, 120.2}));
  EXPECT_TRUE(st.Up);
  takeLog();
}

TEST(Steady, PassiveFailureAfterLastProofOfLifeEndsTheRunAtOnce) {
  base::LogCaptureStart();
  Harness h(5s, {{5}, {-1}});
  h.t->Start();
  h.settle(1);
  // Parked at 0.2 s with the next probe due at 60.2 s: a stalled connection 20 s later.
  h.clock->Advance(20s);
  h.t->NoteFailure(h.clock->Now() - 1s);
  h.settle(2);
  auto st = h.t->Stats();
  EXPECT_FALSE(h.t->Stop(Soon()));
  ASSERT_EQ(h.probeAt.size(), 2u);
  EXPECT_DOUBLE_EQ(h.probeAt[1], 20.2);  // the nudge probed at once
  EXPECT_FALSE(st.Up);
  EXPECT_EQ(st.Restarts, 1);
  EXPECT_EQ(count(takeLog(), "went unhealthy: probe 2 failed"), 1);
}

TEST(Steady, ZeroIntervalMeansOnceADayButNudgesStillProbe) {
  base::LogCaptureStart();
  Harness h(5s, {{5}, {6}});
  h.t->SetProbeEvery([] { return Duration(0); });
  h.t->Start();
  h.settle(1);
  h.clock->Advance(20s);
  h.t->NoteDialing(h.clock->Now());  // 20 s of silence: below the 30 s wake threshold
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> lk(h.m);
    EXPECT_EQ(h.probeAt.size(), 1u);
  }
  h.clock->Advance(20s);
  for (int i = 0; i < 5; i++) h.t->NoteDialing(h.clock->Now());
  h.settle(2);
  EXPECT_FALSE(h.t->Stop(Soon()));
  EXPECT_EQ(h.probeAt, (std::vector<double>{0.2, 40.2}));
  takeLog();
}

TEST(Steady, NudgeSoonAfterAProbeWaitsForTheMinimumGap) {
  base::LogCaptureStart();
  Harness h(5s, {{5}, {6}});
  h.t->Start();
  h.settle(1);
  h.clock->SetLimitFromOrigin(30s);
  h.clock->Advance(1s);  // 1.2 s: 1 s after the probe ended
  h.t->NoteDialing(h.clock->Now() + 60s);
  h.settle(2);
  EXPECT_FALSE(h.t->Stop(Soon()));
  EXPECT_EQ(h.probeAt, (std::vector<double>{0.2, 2.2}));
  takeLog();
}

TEST(Stats, HistoryKeepsTheNewestSixtyAndMeasuresItsSpan) {
  std::vector<Step> s;
  for (int i = 0; i < 61; i++) s.push_back({i});
  Harness h(std::chrono::duration_cast<Duration>(0.2s + 60 * 60s + 1s), s);
  h.t->Start();
  h.settle(61);
  auto st = h.t->Stats();
  EXPECT_FALSE(h.t->Stop(Soon()));
  ASSERT_EQ(st.RecentLatencyMS.size(), 60u);
  EXPECT_EQ(st.RecentLatencyMS.front(), 1);
  EXPECT_EQ(st.RecentLatencyMS.back(), 60);
  // Oldest kept entry was at 60.2 s; the clock is parked at 3600.2 s.
  EXPECT_EQ(st.RecentLatencySpan, Duration(3540s));
}

TEST(Lifecycle, StopKillsTheChildRemovesFilesOnceAndTwiceReturns) {
  char tmpl[] = "/tmp/qv-tunnel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string f = std::string(tmpl) + "/sing-box.json";
  std::ofstream(f) << "{}";
  Harness h(5s, {{3}});
  h.t->CleanupFileOnStop(f);
  h.t->CleanupFileOnStop("");
  h.t->Start();
  h.settle(1);
  EXPECT_TRUE(h.t->Healthy());
  EXPECT_FALSE(h.t->Stop(Soon()));
  EXPECT_NE(std::fopen(f.c_str(), "r") != nullptr, true);
  std::ofstream(f) << "{}";  // a file that reappears is not removed again
  EXPECT_FALSE(h.t->Stop(Soon()));
  EXPECT_TRUE(std::fopen(f.c_str(), "r") != nullptr);
  EXPECT_TRUE(h.t->Healthy());  // a stopped tunnel reports the health it last had
  std::remove(f.c_str());
  rmdir(tmpl);
}

TEST(Lifecycle, AProbeThatStopCutsShortChangesNothing) {
  base::LogCaptureStart();
  std::thread stopper;
  std::atomic<bool> launched{false};
  Harness* hp = nullptr;
  Harness h(100s, {{3}, {-1, [&] {
                           stopper = std::thread([&] { EXPECT_FALSE(hp->t->Stop(Soon())); });
                           launched = true;
                           // The probe fails once Stop has killed the child, as a probe through
                           // a child that goes would.
                           for (int i = 0; i < 20000 && !hp->childKilled(0); i++)
                             std::this_thread::sleep_for(1ms);
                         }}});
  hp = &h;
  h.t->ParamsForTest().MaxFails = 1;  // this failure alone would end the run
  h.t->Start();
  // The supervision ends in this probe rather than park: wait for the probe itself.
  for (int i = 0; i < 20000 && !launched; i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(launched);
  stopper.join();
  auto st = h.t->Stats();
  EXPECT_TRUE(st.Up);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.Restarts, 0);
  EXPECT_EQ(st.RecentLatencyMS, (std::vector<int64_t>{3}));
  EXPECT_EQ(count(takeLog(), "went unhealthy"), 0);
}

TEST(Lifecycle, FactoryErrorBecomesLastErrorAndNeverStartedStopReturns) {
  auto t = New(
      "127.0.0.1:1",
      [](const std::string&) -> base::Result<std::shared_ptr<Runner>> {
        return base::New("启动 sing-box: exec: no such file");
      },
      [](const std::string&) -> base::Result<int64_t> { return 1; });
  auto clock = std::make_shared<AutoClock>(3s);
  t->SetClockForTest(clock);
  EXPECT_FALSE(t->Stop(Soon()));  // never started: returns
  t->Start();
  std::this_thread::sleep_for(50ms);
  auto st = t->Stats();
  EXPECT_FALSE(t->Stop(Soon()));
  EXPECT_EQ(st.LastError, "启动 sing-box: exec: no such file");
  EXPECT_EQ(st.Restarts, 3);  // runs at 0, 1 and 3 s; the wait after that passes the limit
}

// A child deaf to SIGTERM, whose error stream a grandchild of its own holds open, still
// ends within Stop's deadline, and what it wrote stays readable.
TEST(Lifecycle, ADeafChildWithItsStreamHeldOpenEndsWithinTheDeadline) {
  base::LogCaptureStart();
  std::atomic<pid_t> child{0};
  auto t = New(
      "127.0.0.1:1",
      [&](const std::string&) -> base::Result<std::shared_ptr<Runner>> {
        auto r = StartWithStderr({"/bin/sh", {"-c", "trap '' TERM; sleep 30 & echo $! >&2; exec sleep 30"}},
                                 "singbox", {});
        if (!r.ok()) return r.error();
        child = (*r)->Pid();
        return std::shared_ptr<Runner>(*r);
      },
      [](const std::string&) -> base::Result<int64_t> { return 1; });
  t->Start();
  for (int i = 0; i < 2000 && (!t->Healthy() || t->RecentStderr().empty()); i++)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(t->Healthy());
  auto recent = t->RecentStderr();
  ASSERT_EQ(recent.size(), 1u);
  const pid_t grandchild = std::stoi(recent[0]);

  // No error: the supervision was joined before the deadline, not reported as still running.
  EXPECT_FALSE(t->Stop(std::chrono::steady_clock::now() + Tunnel::kStopGrace));
  EXPECT_EQ(::kill(child, 0), -1);  // reaped, not only signalled
  EXPECT_EQ(t->RecentStderr(), recent);
  t.reset();
  ::kill(grandchild, SIGKILL);
  takeLog();
}

// A health check that does not return keeps the supervision past Stop's deadline: Stop
// says so and returns, and the supervision ends on its own once the check returns, after
// its tunnel is gone, removing the files it was given.
TEST(Lifecycle, ASupervisionThatOverrunsStopIsReportedAndEndsOnItsOwn) {
  base::LogCaptureStart();
  testing::TempDir dir;
  const std::string cfg = dir.file("transport.json");
  std::ofstream(cfg) << "{}";
  base::DoneSignal release;
  std::atomic<bool> probing{false};
  auto t = New(
      "127.0.0.1:1",
      [](const std::string&) -> base::Result<std::shared_ptr<Runner>> {
        return std::shared_ptr<Runner>(std::make_shared<FakeRunner>());
      },
      [&](const std::string&) -> base::Result<int64_t> {
        probing = true;
        release.WaitFor(60s);  // deaf to the child's end
        return 1;
      });
  t->CleanupFileOnStop(cfg);
  t->Start();
  for (int i = 0; i < 2000 && !probing; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(probing);
  const size_t kept = base::KeptOverrunThreads();

  auto start = std::chrono::steady_clock::now();
  auto err = t->Stop(start + 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("still running at the deadline"), std::string::npos) << err.Message();
  EXPECT_FALSE(t->Stop(Soon()));  // a second call does nothing
  EXPECT_EQ(base::KeptOverrunThreads(), kept + 1);
  EXPECT_TRUE(std::filesystem::exists(cfg));  // the supervision has not ended yet

  t.reset();
  release.Raise();
  for (int i = 0; i < 2000 && base::KeptOverrunThreads() > kept; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(base::KeptOverrunThreads(), kept);
  EXPECT_FALSE(std::filesystem::exists(cfg));
  takeLog();
}

// Dials TCP whatever network name it is given.
class tcpDialer : public ContextDialer {
 public:
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string,
                                                              std::string address) override {
    if (ctx.Done()) co_return ctx.Err();
    co_return co_await direct_.DialContext(ctx, "tcp", std::move(address));
  }

 private:
  netconn::NetDialer direct_{2s};
};

// A steady tunnel parked 20 s after its first good probe, so passive failures poke it.
struct ObservedHarness : Harness {
  asio::io_context io;
  netconn::DialerPtr d;
  explicit ObservedHarness(netconn::DialerPtr inner = std::make_shared<tcpDialer>(),
                           Duration stallAfter = 50ms)
      : Harness(5s, {{5}, {-1}}) {
    t->ParamsForTest().StallAfter = stallAfter;
    t->Start();
    settle(1);
    clock->Advance(20s);
    d = t->Observe(std::move(inner));
  }
  size_t probes() {
    std::lock_guard<std::mutex> lk(m);
    return probeAt.size();
  }
  base::Result<netconn::ConnPtr> dial(const std::string& network, const std::string& address,
                                      const base::Context& ctx = base::Context::Background()) {
    return netconn::RunSync(io, d->DialContext(ctx, network, address));
  }
  base::Error write(netconn::Conn& c, const std::string& text) {
    return netconn::RunSync(io, testing::WriteText(c, text));
  }
  std::string read(netconn::Conn& c, size_t n) { return netconn::RunSync(io, testing::ReadWithin(c, n, 2s)); }
};

TEST(Evidence, StalledTCPConnectionEndsTheRunAtItsNextProbe) {
  base::LogCaptureStart();
  testing::TargetServer silent("");
  ObservedHarness h;
  auto c = h.dial("tcp", silent.addr());
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(h.write(**c, "x"));
  h.settle(2);
  auto st = h.t->Stats();
  (void)(*c)->Close();
  EXPECT_FALSE(h.t->Stop(Soon()));
  ASSERT_EQ(h.probeAt.size(), 2u);
  EXPECT_DOUBLE_EQ(h.probeAt[1], 20.2);
  EXPECT_EQ(st.Restarts, 1);
  takeLog();
}

TEST(Evidence, ConnectionsThatProveNothingWrongStayQuiet) {
  base::LogCaptureStart();
  testing::TargetServer silent("");
  testing::TargetServer talker("hi");
  ObservedHarness h;
  // The peer speaks first: never armed.
  auto a = h.dial("tcp", talker.addr());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(h.read(**a, 2).size(), 2u);
  EXPECT_FALSE(h.write(**a, "x"));
  // A UDP association never arms.
  auto u = h.dial("udp", silent.addr());
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(h.write(**u, "x"));
  // Closed before the stall limit.
  auto c = h.dial("tcp", silent.addr());
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(h.write(**c, "x"));
  (void)(*c)->Close();
  // A dial its caller abandoned.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel({});
  EXPECT_FALSE(h.dial("tcp", silent.addr(), ctx).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.probes(), 1u);
  // A dial that fails by itself while the context is live, begun after the last proof of
  // life (the talker's bytes), is a failure: it pokes.
  h.clock->Advance(1s);
  testpeers::ReservedPort closed;
  EXPECT_FALSE(h.dial("tcp", closed.Addr()).ok());
  h.settle(2);
  EXPECT_EQ(h.probes(), 2u);
  (void)(*a)->Close();
  (void)(*u)->Close();
  EXPECT_FALSE(h.t->Stop(Soon()));
  takeLog();
}

// The way the Core builds it: the tunnel's observer around a real SOCKS5 client.
TEST(Evidence, ASocksClientsTrafficReachesTheTunnel) {
  auto ms = testpeers::StartMicrosocks();
  if (!ms.ok()) QV_RIG_UNAVAILABLE(ms.error().Message());
  testpeers::EchoServer echo;
  testing::TargetServer silent("");
  testpeers::ReservedPort closed;
  const std::string refused = closed.Addr();
  const std::string echoed = "127.0.0.1:" + std::to_string(echo.tcp_port());
  struct Case {
    const char* name;
    bool bytesFirst;  // an echo through the proxy before the failure
    bool stall;       // the failure: a CONNECT that stalls, else one the proxy refuses
    int restarts;
  } cases[] = {
      {"refused CONNECT pokes and ends the run", false, false, 1},
      {"stalled connection pokes and ends the run", false, true, 1},
      {"bytes received excuse the poked probe", true, false, 0},
  };
  for (const auto& tc : cases) {
    base::LogCaptureStart();
    auto socks = socks5::NewDialer((*ms)->Addr());
    ASSERT_TRUE(socks.ok());
    // Where no stall is looked for, the echo through the proxy has all the time a loaded
    // machine needs before its bytes would count as a stall.
    ObservedHarness h(*socks, tc.stall ? Duration(50ms) : Duration(10s));
    netconn::ConnPtr live;
    if (tc.bytesFirst) {
      auto c = h.dial("tcp", echoed);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_FALSE(h.write(**c, "ping"));
      EXPECT_EQ(h.read(**c, 4), "ping") << tc.name;
      live = std::move(*c);
      h.clock->Advance(1s);  // the failure begins after that proof of life
    }
    EXPECT_EQ(h.probes(), 1u) << tc.name;
    netconn::ConnPtr stalled;
    if (tc.stall) {
      auto c = h.dial("tcp", silent.addr());
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_FALSE(h.write(**c, "x"));
      stalled = std::move(*c);
    } else {
      auto c = h.dial("tcp", refused);
      ASSERT_FALSE(c.ok()) << tc.name;
      EXPECT_EQ(c.error().Message().rfind("socks5 reply code ", 0), 0u) << c.error().Message();
    }
    h.settle(2);
    // The restart follows the failed probe on the supervisor's thread: wait (bounded) for it.
    auto st = h.t->Stats();
    for (int i = 0; i < 2000 && st.Restarts < tc.restarts; i++) {
      std::this_thread::sleep_for(1ms);
      st = h.t->Stats();
    }
    if (stalled) (void)stalled->Close();
    if (live) (void)live->Close();
    EXPECT_FALSE(h.t->Stop(Soon()));
    EXPECT_EQ(h.probes(), 2u) << tc.name;
    EXPECT_EQ(st.Restarts, tc.restarts) << tc.name;
    EXPECT_EQ(st.Up, tc.restarts == 0) << tc.name;
    takeLog();
  }
}

}  // namespace
}  // namespace qv::tunnel
