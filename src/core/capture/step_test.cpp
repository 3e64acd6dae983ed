/*
 * Checks the capture step from installation to teardown, and the watch that repairs routes marked
 * not ready. Ledger stands in for the run: it collects the undo steps and workers that
 * InstallRunCapture hands over, then unwinds them newest first and joins the threads. The Step
 * tests use either the real WindowsHijacker on a seeded machine or recordingHijacker, which only
 * notes the order of events. They share the atomic ready_ flag with the repair worker's thread.
 * The WatchRoutesReady tests need neither threads nor waiting, since Script feeds them ticks with
 * made-up times.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "core/capture/capture_internal.h"
#include "core/capture/step.h"
#include "host/winfw/winfw.h"
#include "platform/iphlp/iphlp.h"
#include "platform/wfp/wfp.h"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;
namespace iphlp = platform::iphlp;
using Clock = std::chrono::steady_clock;

// Must agree with the index 31 and type 53 that the fixture seeds for qv0.
const uint64_t kTun = iphlp::MakeLuid(iphlp::kIfTypePropVirtual, 31);

// The ledger and the worker registry as the step sees them: named undo steps run newest
// first, workers on threads of their own.
struct Ledger {
  std::vector<std::pair<std::string, std::function<void()>>> undo;
  std::vector<std::string> workers;
  // Filled only by the thread that runs the step, hence not under the mutex.
  std::vector<std::thread> threads;
  std::mutex mu;  // guards undo, workers

  // Both callbacks keep a pointer to this ledger, so it must stay where it is for as long as they
  // can be called.
  RunCaptureDeps Deps() {
    return {[this](std::string name, std::function<void()> f) {
              std::lock_guard lk(mu);
              undo.emplace_back(std::move(name), std::move(f));
            },
            [this](const base::Context& ctx, const std::string& name,
                   std::function<void(const base::Context&)> w) {
              {
                std::lock_guard lk(mu);
                workers.push_back(name);
              }
              // The context and the worker are copied into the thread, because the references
              // passed in may end before the thread does.
              threads.emplace_back([ctx, w] { w(ctx); });
            }};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& [n, f] : undo) out.push_back(n);
    return out;
  }
  // Clearing the list makes a second call harmless; the destructor unwinds again after a test that
  // has already done so.
  void Unwind() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) it->second();
    undo.clear();
  }
  // Unwinding comes first because it holds the step that cancels the repair worker. Joining first
  // would wait on a loop that nobody has told to stop.
  ~Ledger() {
    Unwind();
    for (auto& t : threads) t.join();
  }
};

// A platform whose capture only records what the ledger's order makes of it.
struct recordingHijacker final : Hijacker {
  // Points at the fixture's flag, so that the undo can record what it reads at that moment. It
  // must be set before the undo runs.
  std::atomic<bool>* ready = nullptr;
  // Mutable because Hijack is const. The undo writes here too, through a pointer to this object,
  // so the hijacker has to outlive the ledger that holds the undo.
  mutable std::vector<std::string> events;
  base::Error fail;
  base::Result<UndoFunc> Hijack(const TUNHandle&, const std::vector<std::string>& server,
                                const std::vector<std::string>& user) const override {
    events.push_back("hijack server=" + std::to_string(server.size()) +
                     " user=" + std::to_string(user.size()));
    if (fail) return fail;
    return UndoFunc(
        [this] { events.push_back(std::string("undo ready=") + (ready->load() ? "true" : "false")); });
  }
  base::Error RehijackRoutes(const TUNHandle&, const std::vector<std::string>&,
                             const std::vector<std::string>&) const override {
    return {};
  }
};

class Step : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-capstep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    auto m = iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":7,"addresses":["192.168.1.10/24"]},{"alias":"qv0","index":31,"type":53}],
      "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"}]})");
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(iphlp::Seed(*m));
    // The one user entry; the step passes it to Hijack next to the server list.
    cfg_.Bypass = {"192.0.2.0/24"};
    base::LogCaptureStart();
  }
  // The floor is dropped while the root still points at this test's directory.
  void TearDown() override {
    (void)base::LogCaptureTake();
    (void)winfw::DisableCrashFloor();
    unsetenv("QV_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }
  // Reinstall is left empty, so no repair worker starts unless a test sets one.
  RunCaptureInputs Inputs() {
    RunCaptureInputs in;
    in.Tun.Name = "qv0";
    in.Tun.Addr = "198.51.100.1/30";
    in.Tun.MTU = 1500;
    in.Tun.LUID = kTun;
    in.ServerBypass = {"203.0.113.7/32"};
    in.RoutesReady = [this] { return ready_.load(); };
    in.SetRoutesReady = [this](bool v) { ready_ = v; };
    return in;
  }
  // Flattens the machine into one text for comparing before and after. Adapters contribute their
  // name and the number of addresses and DNS servers, such as "Ethernet 1 0", so a value swapped
  // for another does not show.
  static std::string Machine() {
    auto m = iphlp::Snapshot();
    auto f = platform::wfp::Snapshot();
    std::string out;
    for (const auto& r : m->routes) out += r.prefix + " " + r.next_hop + "\n";
    for (const auto& i : m->interfaces)
      out += i.alias + base::Sprintf(" %d %d\n", i.addresses.size(), i.dns_servers.size());
    return out + base::Sprintf("filters %d", f->filters.size());
  }

  std::string root_;
  config::Config cfg_;
  std::atomic<bool> ready_{false};
};

TEST_F(Step, NoHijackLogsItsLineAndChangesNothing) {
  const std::string before = Machine();
  Ledger run;
  auto in = Inputs();
  in.NoHijack = true;
  // Set although it must not be used: the step has to return before it would start a worker for
  // it.
  in.Reinstall = [](const base::Context&, const std::function<bool()>&) { return base::Error{}; };
  ASSERT_FALSE(InstallRunCapture(base::Context::Background(), cfg_, WindowsHijacker{}, run.Deps(), in));
  const std::string log = base::LogCaptureTake();
  // The logger puts its own prefix before the message, so only the end is compared. The newline
  // count below then shows that this is the sole line.
  EXPECT_TRUE(
      log.ends_with(" ⚠️ --no-hijack: tunnel, TUN and engine are up, but no routes were hijacked, no DNS "
                    "was set and no WFP "
                    "filters were installed (zero change to the system network)\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_TRUE(run.undo.empty());
  EXPECT_TRUE(run.workers.empty());
  EXPECT_FALSE(ready_);
  EXPECT_EQ(Machine(), before);
}

TEST_F(Step, ACaptureThatFailsRegistersNothing) {
  Ledger run;
  auto in = Inputs();
  // A zero LUID makes the real Hijack refuse. The step pushes its undo and raises the flag only
  // after a success, so neither may have happened.
  in.Tun.LUID = 0;
  auto err = InstallRunCapture(base::Context::Background(), cfg_, WindowsHijacker{}, run.Deps(), in);
  EXPECT_EQ(err.Message(),
            "installing the routes: qv: the wintun adapter LUID is missing (OpenTUN never filled it in)");
  EXPECT_TRUE(run.undo.empty());
  EXPECT_FALSE(ready_);
}

TEST_F(Step, TheTeardownStopsTheRepairFirstAndClearsTheFlagBeforeTheUndo) {
  // Declared outside the ledger's scope, because the undo still writes to its events while the
  // ledger is being destroyed.
  recordingHijacker hj;
  hj.ready = &ready_;
  auto in = Inputs();
  std::atomic<int> repairs{0};
  in.Reinstall = [&](const base::Context&, const std::function<bool()>&) {
    ++repairs;
    return base::Error{};
  };
  {
    // The inner scope is the run: leaving it triggers the whole teardown, and the checks after it
    // see the result.
    Ledger run;
    ASSERT_FALSE(InstallRunCapture(base::Context::Background(), cfg_, hj, run.Deps(), in));
    EXPECT_TRUE(ready_);
    // This is the order of pushing. Unwinding reverses it, so the repair stops first and the
    // routes go last.
    EXPECT_EQ(run.Names(), (std::vector<std::string>{"restore default route", "flush qv pf anchor",
                                                     "stop routes-ready repair"}));
    EXPECT_EQ(run.workers, std::vector<std::string>{"routes-ready-repair"});
    EXPECT_EQ(hj.events, std::vector<std::string>{"hijack server=1 user=1"});
    EXPECT_NE(base::LogCaptureTake().find(
                  "✅ qv has taken over this machine. Chinese IPs and your own direct rules go "
                  "direct; everything else goes through the qv tunnel."),
              std::string::npos);
  }
  // The step lowers the flag and then calls the undo, both within "restore default route"; the
  // other order would record ready=true.
  EXPECT_EQ(hj.events, (std::vector<std::string>{"hijack server=1 user=1", "undo ready=false"}));
  EXPECT_EQ(repairs, 0);  // the flag never went false while the repair ran
}

TEST_F(Step, TheRepairWorkerReinstallsRoutesLeftHalfInstalled) {
  auto in = Inputs();
  // Short enough for the test to see a repair without waiting out the default of 30 seconds.
  in.RepairEvery = 10ms;
  std::atomic<int> repairs{0};
  // Runs on the worker's thread, which is why the counter and the flag are atomic.
  in.Reinstall = [&](const base::Context&, const std::function<bool()>& isReady) {
    EXPECT_FALSE(isReady());
    ++repairs;
    // Stands for a successful reinstall; later ticks then find the routes ready.
    ready_ = true;
    return base::Error{};
  };
  // Declared after the counter and the inputs, so it is destroyed first and has joined the worker
  // before they go.
  Ledger run;
  ASSERT_FALSE(InstallRunCapture(base::Context::Background(), cfg_, WindowsHijacker{}, run.Deps(), in));
  ready_ = false;  // a route change failed halfway
  // Polls for up to about five seconds (500 times 10 ms) and leaves as soon as the first repair is
  // counted.
  for (int i = 0; i < 500 && repairs == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(repairs, 1);
  // The success line is logged only after the reinstall returns, so the counter alone does not
  // prove that it is there. Unwinding waits for the worker, and the log is read after that.
  run.Unwind();
  EXPECT_FALSE(ready_);
  const std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("routes_ready: reinstalled the capture routes"), std::string::npos);
  // The real capture was undone: nothing of it is left.
  auto m = iphlp::Snapshot();
  // The seeded default route is the one that remains.
  EXPECT_EQ(m->routes.size(), 1u);
}

// The global setting wins over a custom list when both are on, as the first row shows. Only
// "router" changes the opening; an empty mode reads like a host.
TEST(CaptureSummary, ModeAndListsPickTheSentence) {
  struct Case {
    const char* mode;
    bool global, custom;
    const char* want;
  } cases[] = {
      {"host", true, true,
       "✅ qv has taken over this machine. Everything goes through the qv tunnel except private networks and "
       "your own "
       "direct rules."},
      {"host", false, true,
       "✅ qv has taken over this machine. Your custom direct list and your own direct rules go direct; "
       "everything "
       "else goes through the qv tunnel."},
      {"", false, false,
       "✅ qv has taken over this machine. Chinese IPs and your own direct rules go direct; everything else "
       "goes "
       "through the qv tunnel."},
      {"router", true, false,
       "✅ qv has taken over this router and its LAN. Everything goes through the qv tunnel except private "
       "networks "
       "and your own direct rules."},
  };
  for (const auto& c : cases) EXPECT_EQ(captureSummary(c.mode, c.global, c.custom), c.want) << c.mode;
}

// Scripted ticks: each holds the seconds since the start and what the flag reads then.
struct Script {
  std::deque<std::pair<int, bool>> ticks;
  bool ready = true;
  Clock::time_point start = Clock::now();
  // Sets the flag to the scripted value before handing out the tick, so the probe that follows
  // sees the state of that moment. An empty script answers none, which ends the watch.
  TickFunc Ticks() {
    return [this]() -> std::optional<Clock::time_point> {
      if (ticks.empty()) return std::nullopt;
      auto [at, r] = ticks.front();
      ticks.pop_front();
      ready = r;
      return start + std::chrono::seconds(at);
    };
  }
};

// The flag breaks at 30 s and the first repair fails at once. The ticks at 60 and 90 s fall within
// the 300 s wait, and at 330 s exactly 300 s have passed, which is enough for a second try.
TEST(WatchRoutesReady, RepairsAtOnceThenAtMostEveryFiveMinutesAndLogsEachErrorOnce) {
  Script s;
  s.ticks = {{0, true}, {30, false}, {60, false}, {90, false}, {330, false}, {360, true}, {390, true}};
  std::vector<int> attempts;
  int n = 0;
  base::LogCaptureStart();
  WatchRoutesReady(
      [&] { return s.ready; },
      [&] {
        attempts.push_back(n++);
        return base::New(
            "a server change is waiting for confirmation; not touching the routes until it settles");
      },
      s.Ticks());
  const std::string log = base::LogCaptureTake();
  EXPECT_EQ(attempts.size(), 2u);  // at 30 s and at 330 s
  // Counts occurrences, since the point is that a text appears once and not merely that it
  // appears.
  auto count = [&](const std::string& needle) {
    size_t c = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++c;
    return c;
  };
  EXPECT_EQ(count("routes_ready is false while qv is running"), 1u);
  // Both attempts fail with the same text, so the second failure is not logged.
  EXPECT_EQ(count("routes_ready: did not reinstall the routes: a server change is waiting for confirmation"),
            1u);
  // Logged at 360 s, when the flag is back; the tick at 390 s finds nothing broken and adds no
  // second line.
  EXPECT_EQ(count("routes_ready recovered: the capture routes are marked installed again"), 1u);
}

// The first two failures wrap the sentinel and so set no waiting time, which lets the ticks at 30
// and 60 s repair again.
TEST(WatchRoutesReady, UntouchedRoutesAreRetriedOnEveryTick) {
  Script s;
  s.ticks = {{0, false}, {30, false}, {60, false}, {90, true}};
  int attempts = 0;
  base::LogCaptureStart();
  WatchRoutesReady([&] { return s.ready; },
                   [&] {
                     ++attempts;
                     // The sentinel sits two wraps deep, so the watch has to look through the
                     // whole chain of errors and not only at the outermost.
                     if (attempts < 3)
                       return base::Errorf(
                           "reinstalling the routes: %w",
                           base::Errorf("%w: probing the physical default route: %w",
                                        ErrRehijackLeftRoutesUnchanged, base::New("no route")));
                     s.ready = true;
                     return base::Error{};
                   },
                   s.Ticks());
  const std::string log = base::LogCaptureTake();
  EXPECT_EQ(attempts, 3);
  EXPECT_NE(log.find("routes_ready: reinstalled the capture routes"), std::string::npos);
  // This comes from the tick at 90 s; a successful repair alone does not log the recovery.
  EXPECT_NE(log.find("routes_ready recovered"), std::string::npos);
}

TEST_F(Step, RemoveHijackResidueClearsAFloorAndNeverFails) {
  ASSERT_FALSE(winfw::EnableCrashFloor({*base::IPPrefix::Parse("203.0.113.7/32")}));
  // Makes sure there is a floor to remove, so that the zero below means something.
  ASSERT_GT(platform::wfp::Snapshot()->filters.size(), 0u);
  RemoveHijackResidue();
  EXPECT_EQ(platform::wfp::Snapshot()->filters.size(), 0u);
  RemoveHijackResidue();  // nothing there
  // An empty log shows that both calls went without a failure, since a failed removal of the floor
  // would have been logged.
  EXPECT_EQ(base::LogCaptureTake(), "");
}

}  // namespace
}  // namespace qv::capture
