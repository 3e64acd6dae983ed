/*
 * Checks the reconcile loop in two halves. The first calls the pure functions with hand-made
 * observations and compares whole results, so the order of actions and the exact log text count.
 * The second builds a real Manager on temporary state with a runner whose starts fail, and steps a
 * Loop through ReconcileOnce and ExecuteReconcileAction instead of Run, on a virtual clock that
 * makes the five-minute waits instant.
 */
#include "guardian/reconcile/reconcile.h"
#include "guardian/reconcile/reconcile_internal.h"

#include <gtest/gtest.h>

namespace qv::reconcile {
namespace {

using namespace std::chrono_literals;

// Barrier and DNS default to unknown, so a case states only the readings it depends on.
Observation Obs(Tristate core, Tristate barrier = Tristate::Unknown(), Tristate dns = Tristate::Unknown()) {
  Observation o;
  o.CoreSocket = core;
  o.BarrierPresent = barrier;
  o.DNSManaged = dns;
  return o;
}

// Actions are compared as a vector, so their order matters: with the intent off and three true
// readings, stop_core comes before clear_orphan_barrier and restore_dns. An unknown socket starts
// nothing; only a definite false does. Rows with several conditions set check which reason wins.
TEST(Decide, ActionsFollowTheIntentAndHeldReasonsKeepTheirPriority) {
  struct Case {
    const char* name;
    std::string desired;
    Observation obs;
    HeldConditions held;
    std::vector<std::string> actions;
    // Empty means not held. An empty intent text without IntentUnreadable gives neither actions
    // nor a reason.
    std::string heldReason;
  } cases[] = {
      {"on, socket unknown: nothing", "on", Obs(Tristate::Unknown()), {}, {}, ""},
      {"on, socket silent: start", "on", Obs(Tristate::False()), {}, {"start_core"}, ""},
      {"on, DNS not managed", "on", Obs(Tristate::True(), Tristate::Unknown(), Tristate::False()), {}, {"manage_dns"}, ""},
      {"off, Core and barrier",
       "off",
       Obs(Tristate::True(), Tristate::True()),
       {},
       {"stop_core", "clear_orphan_barrier"},
       ""},
      {"off, everything",
       "off",
       Obs(Tristate::True(), Tristate::True(), Tristate::True()),
       {},
       {"stop_core", "clear_orphan_barrier", "restore_dns"},
       ""},
      {"unknown intent text", "", Obs(Tristate::False(), Tristate::True()), {}, {}, ""},
      {"hold", "on", Obs(Tristate::False()), {.HoldArmed = true}, {}, "maintenance_hold"},
      {"path recovery beats the hold",
       "on",
       Obs(Tristate::False()),
       {.PathRecoveryBusy = true, .HoldArmed = true},
       {},
       "path_recovery_in_flight"},
      {"recovery block first",
       "on",
       Obs(Tristate::False()),
       {.RecoveryBlocked = true, .PathRecoveryBusy = true, .OwnershipUncertain = true},
       {},
       "recovery_blocked"},
      {"uncertain before unreadable",
       "on",
       Obs(Tristate::False()),
       {.OwnershipUncertain = true, .IntentUnreadable = true},
       {},
       "ownership_uncertain"},
      {"unreadable intent", "", Obs(Tristate::False()), {.IntentUnreadable = true}, {}, "intent_unreadable"},
  };
  for (const auto& c : cases) {
    Decision d = decide(c.desired, c.obs, c.held);
    EXPECT_EQ(d.Actions, c.actions) << c.name;
    EXPECT_EQ(d.Held, c.heldReason) << c.name;
  }
}

// Five doublings of 30 s would be 960 s, so the cap first shows at n = 5, and the later entries
// check that it stays.
TEST(Pacing, DoublesFromThirtySecondsUpToTenMinutes) {
  std::vector<long> got;
  for (int n = 0; n <= 7; ++n)
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(nextReconcileInterval(n)).count());
  EXPECT_EQ(got, (std::vector<long>{30, 60, 120, 240, 480, 600, 600, 600}));
}

TEST(Sameness, TheDetailAndTheCountAreNotCompared) {
  Round a;
  a.Decision.Actions = {"start_core"};
  a.Executed = guardianapi::ReconcileExecution{"start_core", "failed", "execute_failed"};
  Round b = a;
  b.Unchanged = 7;
  EXPECT_TRUE(sameReconcileRound(a, b));
  b.Executed->Outcome = "ok";
  EXPECT_FALSE(sameReconcileRound(a, b));
  // Starting again from a drops the previous change, so the next false can come only from the new
  // one.
  b = a;
  b.Executed.reset();
  EXPECT_FALSE(sameReconcileRound(a, b));
  b = a;
  b.Scan.Measured = true;
  EXPECT_FALSE(sameReconcileRound(a, b));
  b = a;
  b.Unobservable = {"capture_ok"};
  EXPECT_FALSE(sameReconcileRound(a, b));
}

// An unmeasured scan prints its reason in place of the count, so a failed scan cannot be read as
// zero Cores.
TEST(LogTexts, ActionsScanAndObservation) {
  EXPECT_EQ(formatReconcileActions({}), "none");
  EXPECT_EQ(formatReconcileActions({"stop_core", "clear_orphan_barrier"}), "stop_core,clear_orphan_barrier");
  EXPECT_EQ(formatCoreScan({true, 2, ""}), "2");
  EXPECT_EQ(formatCoreScan({false, 0, "scan_failed"}), "unmeasured:scan_failed");
  EXPECT_EQ(formatCoreScan({false, 0, ""}), "unmeasured:unknown");
  Observation o = Obs(Tristate::False(), Tristate::True());
  // Names listed here stay out of the unobservable list: dns still prints as unknown in its own
  // column, but only capture_ok and tunnel_healthy are reported as unobservable.
  o.NotApplicable = {"dns_managed", "direct_egress"};
  EXPECT_EQ(formatObserved(o),
            "capture=unknown barrier=true dns=unknown core_socket=false tunnel=unknown "
            "unobservable=capture_ok,tunnel_healthy");
}

}  // namespace
}  // namespace qv::reconcile

// ---- the start budget against a Manager whose Core never starts ----

#include <filesystem>

#include "guardian/hooks/hooks.h"
#include "guardian/manager/manager.h"
#include "guardian/state/store.h"

namespace qv::reconcile {
namespace {

// Serves as runner and scanner at once. It reports no running Core and refuses each start, and it
// counts the attempt first, so starts tells how many got through the budget.
class NeverStarts : public corerunner::CoreRunner, public corerunner::CoreScanner {
 public:
  int starts = 0;
  std::string Executable() override { return "/nonexistent/qv"; }
  base::Result<procid::Process> Existing(const base::Context&) override { return procid::Process{}; }
  base::Error ForceStop(const base::Context&, const procid::Process&) override { return {}; }
  base::Error SetExecutable(const std::string&) override { return {}; }
  base::Result<procid::Process> Start(const base::Context&) override {
    ++starts;
    return base::New("spawn refused");
  }
  std::string StartFailureCode(const base::Context&, const procid::Process&, base::Time) override {
    return "";
  }
  base::Error Stop(const base::Context&, const procid::Process&) override { return {}; }
  base::Error Verify(const procid::Process&) override { return {}; }
  procid::Process Watch(const procid::Process& p) override { return p; }
  base::Result<std::vector<procid::Process>> ScanRunning() override { return std::vector<procid::Process>{}; }
  base::Result<std::vector<procid::Process>> ScanRunningObserved() override { return ScanRunning(); }
};

// Succeeds on each call, so a failed round cannot be blamed on the barrier.
class NoBarrier : public barrier::Barrier {
 public:
  base::Error Install(const base::Context&, const barrier::BarrierContext&) override { return {}; }
  base::Error ReassertBypass(const base::Context&, const barrier::BarrierContext&) override { return {}; }
  base::Error Release(const base::Context&, const barrier::BarrierContext&,
                      const std::vector<std::string>&) override {
    return {};
  }
  base::Error Remove(const base::Context&, const barrier::BarrierContext&) override { return {}; }
};

class NoHealth : public health::HealthGate {
 public:
  health::WaitResult Wait(const base::Context&, const health::HealthTarget&) override {
    return {{}, base::New("never healthy")};
  }
};

TEST(StartBudget, FiveStartsThenOnePerFiveMinutesAndASocketResetsIt) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("qv-reconcile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  state::Paths paths;
  paths.Desired = (dir / "guardian-state.json").string();
  paths.MaintenanceHold = (dir / "maintenance-hold.json").string();
  paths.UpgradeIntent = (dir / "upgrade-intent.json").string();
  paths.Transaction = (dir / "update/transaction.json").string();
  paths.Receipt = (dir / "update/receipt.json").string();
  paths.Staging = (dir / "update/staging").string();
  paths.Snapshots = (dir / "update/snapshots").string();
  auto store = std::make_shared<state::Store>(paths);
  // The intent on, together with a silent socket, is what makes a round decide start_core.
  base::Error saved = store->SaveDesired("on");
  ASSERT_FALSE(saved) << saved.Message();
  auto runner = std::make_shared<NeverStarts>();
  manager::ManagerOptions o;
  o.Store = store;
  o.Runner = runner;
  o.Scanner = runner;
  o.Health = std::make_shared<NoHealth>();
  o.Barrier = std::make_shared<NoBarrier>();
  o.DNS = hooks::NewPlatformDNSManager("");
  o.CoreVersion = "v0.5.22";
  // Starts at zero and moves when the test sleeps on it. Manager and Loop share it, so the budget
  // follows the test's sleeps whichever of them measures the time.
  auto clock = std::make_shared<timing::VirtualClock>(base::Duration(0));
  o.Clock = clock;
  auto m = manager::Manager::NewManager(o);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  Observation silent = Obs(Tristate::False());
  Loop loop(**m, LoopOptions{[&](const base::Context&) { return silent; }, clock, nullptr});

  // One step as a string: decide, act, then join outcome and error; none means that no action was
  // executed.
  auto round = [&] {
    Decision d = loop.ReconcileOnce({}, silent);
    auto e = loop.ExecuteReconcileAction({}, d);
    return e ? e->Outcome + "/" + e->Error : std::string("none");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(round(), "failed/execute_failed") << i;
  EXPECT_EQ(runner->starts, 5);
  EXPECT_EQ(round(), "skipped/start_core_exhausted");
  // One second short of the 300 s interval is still refused; the next second reaches it exactly,
  // and that is enough.
  clock->Sleep({}, std::chrono::seconds(299));
  EXPECT_EQ(round(), "skipped/start_core_exhausted");
  clock->Sleep({}, std::chrono::seconds(1));
  EXPECT_EQ(round(), "failed/execute_failed");
  // The elapsed interval grants a single start, not a fresh five.
  EXPECT_EQ(round(), "skipped/start_core_exhausted");
  // A round that sees the Core answer starts the count again.
  loop.ReconcileOnce({}, Obs(Tristate::True()));
  EXPECT_EQ(round(), "failed/execute_failed");
  // Five from the budget, one after 300 s and one after the reset; the three skipped rounds never
  // reached the runner.
  EXPECT_EQ(runner->starts, 7);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::reconcile
