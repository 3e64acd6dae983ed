#include "core/upkeep/upkeep.h"
#include "core/upkeep/upkeep_internal.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "platform/iphlp/iphlp.h"

namespace qv::upkeep {
namespace {

using Clock = std::chrono::steady_clock;
using control::RefollowOutcome;
using control::RefollowResult;

// Scripted ticks: the seconds since the start of each tick, with the health it sees.
struct Script {
  std::deque<std::pair<int, bool>> ticks;
  bool healthy = true;
  Clock::time_point start = Clock::now();
  capture::TickFunc Ticks() {
    return [this]() -> std::optional<Clock::time_point> {
      if (ticks.empty()) return std::nullopt;
      auto [at, h] = ticks.front();
      ticks.pop_front();
      healthy = h;
      return start + std::chrono::seconds(at);
    };
  }
};

std::vector<int> refollowTimes(std::deque<std::pair<int, bool>> ticks, RefollowResult answer = {}) {
  Script s;
  s.ticks = std::move(ticks);
  std::vector<int> at;
  Clock::time_point now;
  auto inner = s.Ticks();
  capture::TickFunc recording = [&]() {
    auto t = inner();
    if (t) now = *t;
    return t;
  };
  WatchServerBypass([&] { return s.healthy; },
                    [&] {
                      at.push_back(static_cast<int>(
                          std::chrono::duration_cast<std::chrono::seconds>(now - s.start).count()));
                      return answer;
                    },
                    recording);
  return at;
}

std::deque<std::pair<int, bool>> every30(int from, int to, bool healthy) {
  std::deque<std::pair<int, bool>> out;
  for (int t = from; t <= to; t += 30) out.push_back({t, healthy});
  return out;
}

TEST(WatchServerBypass, WaitsTwoMinutesIntoASpellAndFiveBetweenAttempts) {
  struct Case {
    const char* name;
    std::deque<std::pair<int, bool>> ticks;
    std::vector<int> want;
  };
  auto recovering = every30(0, 120, false);  // first attempt at 120
  recovering.push_back({150, true});         // one healthy tick ends the spell
  for (auto t : every30(180, 600, false)) recovering.push_back(t);
  std::vector<Case> cases = {
      {"healthy throughout", every30(0, 900, true), {}},
      {"unhealthy from tick 0", every30(0, 750, false), {120, 420, 720}},
      // The new spell starts at 180 (so 300 at the earliest), but the spacing from 120 holds
      // it back until 420.
      {"recovers for one tick", recovering, {120, 420}},
      {"late ticks", {{0, false}, {119, false}, {125, false}, {424, false}, {425, false}}, {125, 425}},
  };
  for (const auto& c : cases) EXPECT_EQ(refollowTimes(c.ticks), c.want) << c.name;
  // A failed attempt counts for the spacing as well.
  EXPECT_EQ(refollowTimes(every30(0, 450, false), {RefollowOutcome::kChecked, base::New("no answer")}),
            (std::vector<int>{120, 420}));
}

TEST(WatchServerBypass, LogsASwitchAndAFailure) {
  base::LogCaptureStart();
  (void)refollowTimes(every30(0, 120, false), {RefollowOutcome::kSwitched, {}});
  (void)refollowTimes(every30(0, 120, false), {RefollowOutcome::kChecked, base::New("re-resolving: boom")});
  const std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("server_bypass_refollow switched to the server's new address"), std::string::npos)
      << log;
  EXPECT_NE(log.find("server_bypass_refollow failed (the bypass is left as it was): re-resolving: boom"),
            std::string::npos)
      << log;
}

// The repairs over recorded steps: which ran, and whether the control lock was held then.
struct Rig {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  bool armed = false;
  std::vector<std::string> steps;
  base::Result<bool> refreshAnswer = true;
  base::Result<control::Change> prepared = control::Change{};
  base::Error applyErr, reconnectErr;
  bool ready = false;

  bool locked() {
    if (!lock->try_lock()) return true;
    lock->unlock();
    return false;
  }
  void note(const std::string& step) { steps.push_back(step + (locked() ? "+lock" : "")); }
  RepairDeps Deps() {
    RepairDeps d;
    d.Lock = lock;
    d.Unsettled = [this] { return armed; };
    d.Refresh = [this](const base::Context&, const std::vector<std::string>& links) -> base::Result<bool> {
      note("refresh " + base::Join(links, ","));
      return refreshAnswer;
    };
    d.Recapture = [this](const base::Context&) -> base::Result<control::Change> {
      note("prepare");
      if (!prepared.ok()) return prepared.error();
      return control::Change{[this]() -> base::Error {
                               note("apply");
                               if (!applyErr) ready = true;
                               return applyErr;
                             },
                             [this]() -> base::Error {
                               note("undo");
                               return {};
                             }};
    };
    d.Reconnect = [this](const base::Context&) -> base::Error {
      note("reconnect");
      return reconnectErr;
    };
    return d;
  }
  RefollowResult Refollow() {
    return refollowServerBypass(Deps(), base::Context::Background(), {"ss://a", "ss://b"});
  }
};

struct Repairs : ::testing::Test, Rig {};

TEST_F(Repairs, RefollowReinstallsUnderTheLockAndRebuildsAfterIt) {
  base::LogCaptureStart();
  auto r = Refollow();
  EXPECT_EQ(r.Outcome, RefollowOutcome::kSwitched);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(steps, (std::vector<std::string>{"refresh ss://a,ss://b+lock", "prepare+lock", "apply+lock",
                                             "reconnect"}));
  EXPECT_NE(
      base::LogCaptureTake().find("server_bypass_refollow: the server's address changed, the bypass was "
                                  "reinstalled, and the transport is being rebuilt"),
      std::string::npos);
}

TEST_F(Repairs, RefollowAnswersEachWayOut) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    RefollowOutcome outcome;
    std::string err;  // "" for none
    std::vector<std::string> steps;
  };
  std::vector<Case> cases = {
      {"armed", [](Rig& t) { t.armed = true; }, RefollowOutcome::kNotAttempted, "", {}},
      {"refresh fails",
       [](Rig& t) { t.refreshAnswer = base::New("no answer"); },
       RefollowOutcome::kChecked,
       "re-resolving the server bypass: no answer",
       {"refresh ss://a,ss://b+lock"}},
      {"nothing moved",
       [](Rig& t) { t.refreshAnswer = false; },
       RefollowOutcome::kChecked,
       "",
       {"refresh ss://a,ss://b+lock"}},
      {"prepare fails",
       [](Rig& t) { t.prepared = base::New("no tun"); },
       RefollowOutcome::kChecked,
       "preparing to reinstall the bypass routes: no tun",
       {"refresh ss://a,ss://b+lock", "prepare+lock"}},
      {"apply fails",
       [](Rig& t) { t.applyErr = base::New("5010"); },
       RefollowOutcome::kChecked,
       "reinstalling the bypass routes: 5010",
       {"refresh ss://a,ss://b+lock", "prepare+lock", "apply+lock"}},
      {"rebuild fails",
       [](Rig& t) { t.reconnectErr = base::New("child died"); },
       RefollowOutcome::kSwitched,
       "the bypass was reinstalled, but rebuilding the transport failed (the tunnel's own reconnect keeps "
       "going): child died",
       {"refresh ss://a,ss://b+lock", "prepare+lock", "apply+lock", "reconnect"}},
  };
  base::LogCaptureStart();
  for (const auto& c : cases) {
    Rig t;
    c.setup(t);
    auto r = t.Refollow();
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.Err ? r.Err.Message() : "", c.err) << c.name;
    EXPECT_EQ(t.steps, c.steps) << c.name;
  }
  (void)base::LogCaptureTake();
  // No refresher: not attempted, nothing asked.
  auto d = Deps();
  d.Refresh = nullptr;
  EXPECT_EQ(refollowServerBypass(d, base::Context::Background(), {}).Outcome, RefollowOutcome::kNotAttempted);
  EXPECT_TRUE(steps.empty());
  // Repairs built without the re-capture or the rebuild name the step that is missing.
  d = Deps();
  d.Recapture = nullptr;
  EXPECT_EQ(refollowServerBypass(d, base::Context::Background(), {}).Err.Message(),
            "preparing to reinstall the bypass routes: route re-capture unavailable: not wired in this Core");
  d = Deps();
  d.Reconnect = nullptr;
  base::LogCaptureStart();
  EXPECT_EQ(refollowServerBypass(d, base::Context::Background(), {}).Err.Message(),
            "the bypass was reinstalled, but rebuilding the transport failed (the tunnel's own reconnect keeps "
            "going): transport rebuild unavailable: not wired in this Core");
  (void)base::LogCaptureTake();
}

TEST_F(Repairs, ReinstallRefusesWhenThereIsNothingToDoOrAChangeIsArmed) {
  auto readyTest = [this] { return ready; };
  auto reinstall = [&] { return reinstallRoutesIfNotReady(Deps(), base::Context::Background(), readyTest); };
  ready = true;
  EXPECT_EQ(reinstall().Message(), "the capture routes are already marked installed; nothing to do");
  ready = false;
  armed = true;
  EXPECT_EQ(reinstall().Message(),
            "a server change is waiting for confirmation; not touching the routes until it settles");
  EXPECT_TRUE(steps.empty());
  armed = false;
  applyErr = base::New("no physical default route");
  EXPECT_EQ(reinstall().Message(), "reinstalling the routes: no physical default route");
  prepared = base::New("no adapter");
  EXPECT_EQ(reinstall().Message(), "preparing to reinstall the routes: no adapter");
  prepared = control::Change{};
  applyErr = {};
  EXPECT_FALSE(reinstall());
  EXPECT_TRUE(ready);
  // An apply that says yes while the flag stays down is no success.
  ready = false;
  auto d = Deps();
  d.Recapture = [](const base::Context&) -> base::Result<control::Change> {
    return control::Change{[] { return base::Error{}; }, {}};
  };
  EXPECT_EQ(reinstallRoutesIfNotReady(d, base::Context::Background(), readyTest).Message(),
            "the reinstall reported success but the routes are still not marked installed");
}

TEST_F(Repairs, ReassertDoesNothingWhileArmed) {
  armed = true;
  EXPECT_FALSE(reassertRoutes(Deps(), base::Context::Background()));
  EXPECT_TRUE(steps.empty());
  armed = false;
  EXPECT_FALSE(reassertRoutes(Deps(), base::Context::Background()));
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "apply"}));
}

overlay::Tenant tenant(const std::string& name) {
  overlay::Tenant t;
  t.Name = name;
  return t;
}

TEST(NetworkGuard, WarnsOnlyOfOverlaysThatStartedAfterTheFirstRefresh) {
  std::vector<overlay::Tenant> present = {tenant("zerotier")};
  int ticksLeft = 2;
  std::function<void(const base::Context&)> loop;
  auto guard = StartNetworkGuard(base::Context::Background(), {},
                                 {.Detect = [&] { return present; },
                                  .Ticks = [&]() -> std::optional<Clock::time_point> {
                                    if (ticksLeft-- <= 0) return std::nullopt;
                                    return Clock::now();
                                  },
                                  .Start = [&](std::function<void(const base::Context&)> l) { loop = l; }});
  EXPECT_TRUE(guard->Warnings().empty());  // there from the start: never a warning
  present.push_back(tenant("tailscale"));
  EXPECT_TRUE(guard->Warnings().empty());  // not before the next refresh
  ASSERT_TRUE(loop);
  loop(base::Context::Background());
  auto w = guard->Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Name, "overlay_started_late");
  EXPECT_NE(w[0].Detail.find("tailscale started after qv did"), std::string::npos) << w[0].Detail;
  EXPECT_EQ(w[0].Detail.find("zerotier"), std::string::npos);
}

// The machine's own interfaces: an overlay adapter that appears after the first refresh
// is warned of from the next one on, at the guard's period.
TEST(NetworkGuard, AnOverlayAdapterAddedAfterStartIsWarnedOfAtTheNextRefresh) {
  namespace iphlp = platform::iphlp;
  char tmpl[] = "/tmp/qv-guard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
  auto m = iphlp::ParseMachine(
      R"({"interfaces":[{"alias":"Ethernet","index":7,"addresses":["192.168.1.10/24"]}]})");
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(iphlp::Seed(*m));
  base::LogCaptureStart();
  auto start = Clock::now();
  int n = 0;
  std::function<void(const base::Context&)> loop;
  auto guard = StartNetworkGuard(base::Context::Background(), {},
                                 {.Ticks = [&]() -> std::optional<Clock::time_point> {
                                    if (n == 2) return std::nullopt;
                                    if (n == 1) {
                                      iphlp::Interface ts;
                                      ts.alias = "tailscale0";
                                      ts.index = 40;
                                      ts.luid = iphlp::MakeLuid(iphlp::kIfTypePropVirtual, 40);
                                      ts.type = iphlp::kIfTypePropVirtual;
                                      ts.addresses = {"100.101.102.103/32"};
                                      EXPECT_FALSE(iphlp::AddInterface(ts));
                                    }
                                    return start + std::chrono::seconds(15 * ++n);
                                  },
                                  .Start = [&](std::function<void(const base::Context&)> l) { loop = l; }});
  EXPECT_TRUE(guard->Warnings().empty());
  loop(base::Context::Background());
  auto w = guard->Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Name, "overlay_started_late");
  EXPECT_EQ(w[0].Hint, "restart qv (qv down && qv up) to give tailscale its DNS split");
  (void)base::LogCaptureTake();
  unsetenv("QV_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

TEST(NetworkGuard, ThePlatformCollectorGoesFirstAndGetsTheRoutedAroundPrefixes) {
  std::vector<base::IPPrefix> seen;
  auto guard = StartNetworkGuard(base::Context::Background(),
                                 [] {
                                   return RoutedAroundOf({"203.0.113.7", "bad"}, {"10.9.0.0/16"});
                                 },
                                 {.Detect = [] { return std::vector<overlay::Tenant>{}; },
                                  .Collect =
                                      [&](const base::Context& ctx, const RoutedAroundFunc& around) {
                                        EXPECT_TRUE(ctx.Deadline().has_value());
                                        seen = around();
                                        status::Warning w;
                                        w.Name = "platform_note";
                                        return std::vector<status::Warning>{w};
                                      }});
  ASSERT_EQ(guard->Warnings().size(), 1u);
  EXPECT_EQ(guard->Warnings()[0].Name, "platform_note");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].String(), "203.0.113.7/32");
  EXPECT_EQ(seen[1].String(), "10.9.0.0/16");
}

}  // namespace
}  // namespace qv::upkeep
