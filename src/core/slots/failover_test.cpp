#include "core/slots/failover.h"
#include "core/slots/slots_internal.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "core/slots/slots_testing.h"

namespace qv::slots {
namespace {

using namespace std::chrono_literals;

std::string label(const std::string& link) {
  auto at = link.find('@');
  auto colon = link.rfind(':');
  return "hysteria2@" + link.substr(at + 1, colon - at - 1);
}

// What was logged since the last call; the capture goes on.
std::string logged() {
  auto s = base::LogCaptureTake();
  base::LogCaptureStart();
  return s;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

const char* kNoAlternative =
    "failover: no alternative transport is usable, keeping the current one and blocking (this looks like a "
    "network problem, so it does not flap between them)";

// Real transports: A stops answering, B and C never come up; later B and then A recover.
TEST(Failover, DeadAlternativesKeepTheCurrentThenFailoverAndFailbackWithBackoff) {
  testing::transportRig rig;
  rig.healthTimeout = 2500ms;
  auto swapper = rig.mainSwapper();
  ASSERT_TRUE(swapper);
  ASSERT_FALSE(swapper->PublishCurrent());
  ASSERT_TRUE(swapper->Healthy());
  SwapperFailoverHost host(swapper);
  failoverLoop loop(host, {rig.linkA, rig.linkB, rig.linkC}, kFailoverUnhealthyAfter, kFailoverRetryEvery,
                    label);

  rig.breakLink(rig.linkB);
  rig.breakLink(rig.linkC);
  rig.breakLink(rig.linkA, "active-main");
  for (int i = 0; i < 500 && swapper->Healthy(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(swapper->Healthy());

  const FailoverTime t0{};
  base::LogCaptureStart();
  loop.step(t0);
  loop.step(t0 + 24s);
  EXPECT_EQ(rig.builds.load(), 1);  // not yet 25 s
  loop.step(t0 + 25s);
  // One attempt: B, then C, both health-waited and both gone again.
  EXPECT_EQ(rig.slotNames(), (std::vector<std::string>{"active-main", "swap-1", "swap-2"}));
  std::string log = logged();
  EXPECT_EQ(count(log, kNoAlternative), 1) << log;
  EXPECT_EQ(rig.children("swap-1"), 0);
  EXPECT_EQ(rig.children("swap-2"), 0);
  EXPECT_EQ(swapper->CurrentLink(), rig.linkA);
  EXPECT_EQ(loop.lastAttempt(), t0 + 25s);

  // The next attempt no earlier than 60 s after the last one.
  loop.step(t0 + 84s);
  EXPECT_EQ(rig.builds.load(), 3);
  rig.repairLink(rig.linkB);
  loop.step(t0 + 85s);
  log = logged();
  EXPECT_NE(log.find("failover: the current transport stayed unhealthy, switched to hysteria2@127.0.0.2"),
            std::string::npos)
      << log;
  EXPECT_EQ(swapper->CurrentLink(), rig.linkB);
  EXPECT_EQ(loop.failedOverTo(), rig.linkB);
  EXPECT_EQ(loop.failbackAt(), t0 + 85s + 300s);
  // A dead transport is not kept for its connections.
  EXPECT_EQ(swapper->Draining(), 0u);

  // Healthy on B: no fail-back before it is due, then one that fails and doubles the wait.
  loop.step(t0 + 300s);
  EXPECT_EQ(rig.builds.load(), 4);
  loop.step(t0 + 385s);
  log = logged();
  EXPECT_NE(
      log.find("failback: hysteria2@127.0.0.1 is still not usable, staying on hysteria2@127.0.0.2; next "
               "try in 10m0s"),
      std::string::npos)
      << log;
  EXPECT_EQ(swapper->CurrentLink(), rig.linkB);
  EXPECT_EQ(loop.failbackAt(), t0 + 385s + 600s);

  rig.repairLink(rig.linkA);
  loop.step(t0 + 985s);
  log = logged();
  EXPECT_NE(log.find("failback: hysteria2@127.0.0.1 is usable again, switched back to it"), std::string::npos)
      << log;
  EXPECT_EQ(swapper->CurrentLink(), rig.linkA);
  EXPECT_TRUE(loop.failedOverTo().empty());
  (void)base::LogCaptureTake();
  LiveTransportSet(rig.generation, swapper, nullptr).Stop();
}

// The schedule itself, on a host whose health and swaps the test decides.
class scriptedHost : public FailoverHost {
 public:
  std::string CurrentLink() const override { return cur; }
  bool Healthy() const override { return healthy; }
  base::Error SwapTo(const std::string& link) override {
    tried.push_back(link);
    if (failing.count(link)) return base::New("unhealthy");
    cur = link;
    return {};
  }
  std::string cur = "A";
  bool healthy = true;
  std::set<std::string> failing;
  std::vector<std::string> tried;
};

TEST(Failover, ScheduleWithoutRealTransports) {
  using V = std::vector<std::string>;
  const FailoverTime t0{};
  {
    // 20 s unhealthy and then healthy for one step: the count starts again.
    scriptedHost h;
    failoverLoop loop(h, {"A", "B"}, 25s, 60s, nullptr);
    h.healthy = false;
    loop.step(t0);
    loop.step(t0 + 20s);
    h.healthy = true;
    loop.step(t0 + 25s);
    h.healthy = false;
    loop.step(t0 + 30s);
    loop.step(t0 + 50s);
    EXPECT_TRUE(h.tried.empty());
    loop.step(t0 + 55s);
    EXPECT_EQ(h.tried, V{"B"});
  }
  {
    // From C in [A, B, C] the candidates wrap around: A, then B.
    scriptedHost h;
    h.cur = "C";
    h.healthy = false;
    h.failing = {"A"};
    failoverLoop loop(h, {"A", "B", "C"}, 25s, 60s, nullptr);
    loop.step(t0);
    loop.step(t0 + 25s);
    EXPECT_EQ(h.tried, (V{"A", "B"}));
    EXPECT_EQ(h.cur, "B");
  }
  {
    // After A -> B -> C a due fail-back tries A, then B; a link outside the list stops both.
    scriptedHost h;
    h.healthy = false;
    h.failing = {"B"};
    failoverLoop loop(h, {"A", "B", "C"}, 25s, 60s, nullptr);
    loop.step(t0);
    loop.step(t0 + 25s);
    EXPECT_EQ(h.cur, "C");
    h.healthy = true;
    h.failing = {"A", "B"};
    h.tried.clear();
    loop.step(t0 + 325s);
    EXPECT_EQ(h.tried, (V{"A", "B"}));
    EXPECT_EQ(loop.failbackDelay(), 600s);
    h.cur = "elsewhere";
    h.tried.clear();
    loop.step(t0 + 2000s);
    h.healthy = false;
    loop.step(t0 + 3000s);
    loop.step(t0 + 4000s);
    EXPECT_TRUE(h.tried.empty());
    EXPECT_TRUE(loop.failedOverTo().empty());
  }
  {
    // Back-off 300, 600, 1200, 1800, 1800; a fail-over soon after a fail-back doubles the
    // last delay, one long after starts at 300 s again.
    scriptedHost h;
    failoverLoop loop(h, {"A", "B"}, 25s, 60s, nullptr);
    loop.noteFailover("B", t0);
    h.cur = "B";
    h.failing = {"A"};
    std::vector<base::Duration> delays{loop.failbackDelay()};
    auto now = t0;
    for (int i = 0; i < 4; ++i) {
      now = *loop.failbackAt();
      loop.step(now);
      delays.push_back(loop.failbackDelay());
    }
    EXPECT_EQ(delays, (std::vector<base::Duration>{300s, 600s, 1200s, 1800s, 1800s}));
    h.failing.clear();
    now = *loop.failbackAt();
    loop.step(now);
    EXPECT_EQ(h.cur, "A");
    loop.noteFailover("B", now + 599s);
    EXPECT_EQ(loop.failbackDelay(), 1800s);
    EXPECT_EQ(loop.failbackAt(), now + 599s + 1800s);
    loop.noteFailover("B", now + 601s);
    EXPECT_EQ(loop.failbackDelay(), 300s);
  }
  {
    // One transport: no loop at all.
    scriptedHost h;
    h.healthy = false;
    int sleeps = 0;
    RunFailover(base::Context{}, h, {"A"}, 25s, 60s, 5s, nullptr,
                {[] { return FailoverTime{}; },
                 [&](const base::Context&, base::Duration) {
                   ++sleeps;
                   return false;
                 }});
    EXPECT_EQ(sleeps, 0);
  }
}

}  // namespace
}  // namespace qv::slots
