/*
 * Drives a Manager through up, down, a crash, settings restarts, migration, updates and start-up
 * recovery, then checks its status, the stored intent, the barrier filters and the Core processes.
 * LifecycleTest wires the Manager to a fixture Core, and a second Build plays the next Guardian
 * over the same files on disk. UpdateTest adds an update hook that changes versions by rewriting
 * the Core's configuration file, so a snapshot copy is enough to roll back. Journals written
 * straight into the store stand for a Guardian that stopped midway.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "guardian/manager/manager_testing.h"
#include "host/winfw/test_support.h"
#include "platform/paths/paths.h"
#include "support/testpeers.h"

namespace qv::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Needs QV_BINARY_DIR in the environment and the fixture already built: canonical throws when the
// path does not exist.
std::string FakeCore() {
  return fs::canonical(std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv").string();
}

// A Guardian's Manager with its real parts: the runner with a fake Core on a real control
// socket, the health gate through a real SOCKS5 server, the barrier on the filter model.
class LifecycleTest : public winfw::testing::MachineTest {
 protected:
  // Orphaned descendants are handed to the test process instead of init, so a Core whose direct
  // parent is gone can still be reaped in TearDown.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    MachineTest::SetUp();
    fs::create_directories(platform::ProgramDataDir());
    // The proxy starts first because its address goes into runtime.json, which the Core's
    // configuration points to.
    auto socks = testpeers::StartMicrosocks();
    ASSERT_TRUE(socks.ok()) << socks.error().Message();
    socks_ = std::move(*socks);
    cfg_ = platform::ProgramDataDir() + "/config.txt";
    std::ofstream(platform::ProgramDataDir() + "/runtime.json")
        << R"({"socks_addr":")" << socks_->Addr() << R"("})";
    WriteConfig("");
  }
  // The Manager goes before the runner it uses, and both before the kill, so that no Manager is
  // left to answer the death of a Core with a restart.
  void TearDown() override {
    m_.reset();
    runner_.reset();
    if (auto cores = procid::ScanRunningCores("lifecycle"); cores.ok())
      for (const auto& c : *cores) kill(c.PID, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // WNOHANG returns at once while a child is still dying. The short pause lets Cores killed just
    // above become reapable, and the second pass collects them before the next test scans for
    // running Cores.
    usleep(20000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MachineTest::TearDown();
  }
  // Replaces the whole file, so an earlier test line never lingers. The text in extra has to end
  // with a newline, since updates append their own lines after it.
  void WriteConfig(const std::string& extra) {
    std::ofstream(cfg_) << "runtime_file=" << platform::ProgramDataDir() << "/runtime.json\n" << extra;
  }
  // Makes a new runner, store and Manager over the same paths, so what an earlier Guardian saved
  // is what this one finds. Set legacy_, reporter_ and hook_ before the call, as they are read
  // here once. The ASSERT leaves just this function: on failure m_ keeps its former value.
  void Build(std::shared_ptr<timing::Clock> healthClock = nullptr) {
    corerunner::Options ro;
    ro.ExecutablePath = FakeCore();
    ro.ConfigPath = cfg_;
    runner_ = std::make_shared<corerunner::ExecCoreRunner>(ro);
    store_ = std::make_shared<state::Store>(state::DefaultPaths());
    auto h = std::make_shared<health::HealthChecker>();
    // Health is judged by a probe to the local echo server, so a run does not depend on an outside
    // network.
    h->ProbeAddr = "127.0.0.1:" + std::to_string(echo_.tcp_port());
    h->Clock = healthClock;
    ManagerOptions o;
    o.Store = store_;
    o.Runner = runner_;
    o.Scanner = runner_;
    o.Health = h;
    o.Barrier = barrier::NewBarrier();
    o.DNS = hooks::NewPlatformDNSManager("");
    o.CoreVersion = "v0.5.22";
    o.BarrierContext.BlockIPv6 = true;
    o.GatewayProvider = [](const base::Context&) -> base::Result<std::string> {
      return std::string("192.168.1.1");
    };
    o.Legacy = legacy_;
    o.Reporter = reporter_;
    // Without a hook the update options stay unset, and the plain lifecycle tests run a Manager
    // that has no update support wired in.
    if (hook_) {
      o.UpdateStore = store_;
      o.UpdatePreparer = hook_;
    }
    auto m = Manager::NewManager(o);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = std::move(*m);
  }
  // Asks the filter model itself, not the Manager's status, so a status that claims too much or
  // too little is caught.
  bool BarrierPresent() { return !FloorFilters(winfw::kBarrierKeys).empty(); }
  template <class F>
  bool WaitFor(F pred, std::chrono::milliseconds limit = 10000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a zero limit still tests once.
    return pred();
  }

  std::unique_ptr<testpeers::SocksServer> socks_;
  testpeers::EchoServer echo_;
  std::string cfg_;
  std::shared_ptr<corerunner::ExecCoreRunner> runner_;
  std::shared_ptr<state::Store> store_;
  std::unique_ptr<Manager> m_;
  // Optional parts for Build. With legacy_ left null, Migrate refuses to run.
  std::shared_ptr<LegacyCoreLifecycle> legacy_;
  std::shared_ptr<UpdatePreparer> hook_;
  std::shared_ptr<Reporter> reporter_;
};

TEST_F(LifecycleTest, UpRestartAfterACrashAndDown) {
  Build();
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded, here
  // and below.
  ASSERT_FALSE(m_->Up(ctx)) << m_->Status().LastError;
  auto s = m_->Status();
  EXPECT_EQ(s.Desired, "on");
  EXPECT_EQ(s.Phase, "committed");
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_EQ(s.DNSState, "not_needed");
  EXPECT_GT(s.CorePID, 0);
  EXPECT_EQ(s.CoreVersion, "v0.5.22");
  EXPECT_FALSE(BarrierPresent());
  EXPECT_EQ(*store_->LoadDesired(), "on");
  // An up while protected changes nothing.
  ASSERT_FALSE(m_->Up(ctx));
  EXPECT_EQ(m_->Status().CorePID, s.CorePID);

  // The Core dies: a recovery barrier is in force before the restart, then released.
  base::LogCaptureStart();
  // The capture is already running at the kill, because the blocked state may pass between two
  // polls of the status and the log line is what proves it happened.
  kill(static_cast<pid_t>(s.CorePID), SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    auto now = m_->Status();
    // The changed PID matters: just after the kill the status can still say protected for the dead
    // Core, and the wait would end too early.
    return now.ProtectionState == "protected" && now.CorePID != s.CorePID;
  }));
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_needs_attention code=core_unexpected_exit desired=on protection=blocked"),
            std::string::npos)
      << log;
  EXPECT_FALSE(BarrierPresent());
  // The filters being gone is not enough; the Manager must also have given up its own claim to a
  // barrier.
  EXPECT_EQ(ManagerTesting(*m_).BarrierOwnership().Proof, barrier::BarrierProof::None);

  // Taken before Down, so the process itself can be looked up afterwards and shown to be gone.
  int restarted = static_cast<int>(m_->Status().CorePID);
  ASSERT_FALSE(m_->Down(ctx));
  s = m_->Status();
  EXPECT_EQ(s.Desired, "off");
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.ProtectionState, "off");
  EXPECT_FALSE(BarrierPresent());
  EXPECT_EQ(*store_->LoadDesired(), "off");
  EXPECT_FALSE(procid::InspectWindowsProcess(restarted, false).ok());
}

// A settings change restarts a protected Core behind the barrier inside the path-recovery
// fence; without a Core, or with the slot held, the change waits.
TEST_F(LifecycleTest, SettingsRestart) {
  Build();
  std::vector<std::string> fence;
  // Each fence call is logged in order, so the test can check both the pairing and the flag passed
  // to begin.
  m_->SetPathRecoveryFence([&](bool any) { fence.push_back(any ? "begin_any" : "begin"); },
                           [&] { fence.push_back("end"); });
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  auto none = m_->RestartCoreForSettings(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "next_start");
  ASSERT_FALSE(m_->Up(ctx)) << m_->Status().LastError;
  int before = static_cast<int>(m_->Status().CorePID);
  base::LogCaptureStart();
  auto now = m_->RestartCoreForSettings(ctx);
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_EQ(*now, "now");
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_settings_restart_begin pid="), std::string::npos) << log;
  auto s = m_->Status();
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_NE(s.CorePID, before);
  EXPECT_FALSE(BarrierPresent());
  {
    auto held = m_->HoldMutation({});
    ASSERT_TRUE(held.ok());
    // The slot stays taken for longer than this context lasts, so the restart runs out of time and
    // answers deferred instead of failing.
    auto [brief, c2] = base::WithTimeout({}, 50ms);
    EXPECT_EQ(*m_->RestartCoreForSettings(brief), "deferred");
  }
  // One Up and three restart requests give three pairs, each closed before the next opens and none
  // with the any flag. The check stands before Down, which would add a begin with that flag set.
  EXPECT_EQ(fence, (std::vector<std::string>{"begin", "end", "begin", "end", "begin", "end"}));
  ASSERT_FALSE(m_->Down(ctx));
}

TEST_F(LifecycleTest, ACoreThatReportsItsStartFailureLeavesTheHostBlocked) {
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n");
  // The health gate's 20s limit has to run out in this test, so the checker gets a virtual clock;
  // the Core's own 300 ms delay is in its configuration.
  Build(std::make_shared<timing::VirtualClock>(5ms));
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  base::Error e = m_->Up(ctx);
  ASSERT_TRUE(e);
  // rfind with position 0 matches at the start only, so this compares the prefix and leaves the
  // last probe's error, which may vary, unchecked.
  EXPECT_EQ(e.Message().rfind("wait for Core health: core health check timed out after 20s: ", 0), 0u)
      << e.Message();
  auto s = m_->Status();
  // The Core's own reason wins over the timeout in the status: start_failure=tunnel_unreachable
  // becomes core_tunnel_unreachable, though the returned error still speaks of the health check.
  EXPECT_EQ(s.LastError, "core_tunnel_unreachable");
  EXPECT_EQ(s.ProtectionState, "blocked");
  EXPECT_EQ(s.Desired, "on");
  EXPECT_TRUE(BarrierPresent());
  // Puts a sample address through the filter model to show that traffic really is refused, beyond
  // the barrier filters merely being there.
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);

  ASSERT_FALSE(m_->Down(ctx));
  EXPECT_EQ(m_->Status().ProtectionState, "off");
  EXPECT_FALSE(BarrierPresent());
}

TEST_F(LifecycleTest, RefusalsBeforeAnyChange) {
  Build();
  // Sets the gate directly, without a recovery run, to test the refusal by itself.
  ManagerTesting(*m_).SetRecoveryBlocked(true);
  EXPECT_EQ(m_->Up({}).Message(), "guardian startup recovery incomplete");
  EXPECT_EQ(m_->Down({}).Message(), "guardian startup recovery incomplete");
  // The refused Up must not have saved its intent: a stored on would make the next Guardian start
  // a Core nobody was granted.
  EXPECT_EQ(*store_->LoadDesired(), "off");
  ManagerTesting(*m_).SetRecoveryBlocked(false);

  // A Core nobody recorded: ownership is uncertain, and nothing else starts.
  pid_t byHand = 0;
  {
    // The argument strings must outlive argv, which just points into them. All of it is built
    // before fork, so the child has nothing to do but exec.
    std::vector<std::string> args = {FakeCore(), "run", "-c", cfg_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    byHand = fork();
    if (byHand == 0) {
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit ends the child without running the test program's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
  }
  // The child shows up in a scan only once its exec is done, so Up has to wait for it; otherwise
  // it would find no Core and start one.
  ASSERT_TRUE(WaitFor([&] { return runner_->ScanRunning().ok() && runner_->ScanRunning()->size() == 1; }));
  base::Error e = m_->Up({});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, corerunner::ErrCoreOwnershipUncertain)) << e.Message();
  EXPECT_EQ(m_->Status().LastError, "core_ownership_uncertain");
  // Still exactly one: the unknown Core was not killed, and no second one was started beside it.
  EXPECT_EQ(runner_->ScanRunning()->size(), 1u);
  kill(byHand, SIGKILL);
  waitpid(byHand, nullptr, 0);
}

TEST_F(LifecycleTest, StartupRecoveryAdoptsACoreThatOutlivedItsGuardian) {
  Build();
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  ASSERT_FALSE(m_->Up(ctx));
  int pid = static_cast<int>(m_->Status().CorePID);
  // The Guardian goes; its Core stays.
  m_.reset();
  runner_.reset();
  // Destroying the Manager and its runner does not end the Core, and adoption depends on that.
  ASSERT_TRUE(procid::InspectWindowsProcess(pid, false).ok());

  Build();
  m_->BeginStartupRecovery();
  // From BeginStartupRecovery on, Up is refused until RunStartupRecovery has settled what was left
  // behind, so no second Core can start beside the survivor.
  EXPECT_EQ(m_->Up(ctx).Message(), "guardian startup recovery incomplete");
  ASSERT_FALSE(m_->RunStartupRecovery(ctx)) << m_->Status().LastError;
  auto s = m_->Status();
  EXPECT_EQ(s.ProtectionState, "protected");
  // The same PID shows that the running Core was adopted, not replaced by a fresh one.
  EXPECT_EQ(s.CorePID, pid);
  EXPECT_FALSE(m_->RecoveryBlocked());
  ASSERT_FALSE(m_->Down(ctx));
}

TEST_F(LifecycleTest, StartupRecoveryUnderAHoldOrWithProtectionOff) {
  Build();
  // Desired off while a Core still runs: reported, and the Core is left alone.
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  ASSERT_FALSE(m_->Up(ctx));
  int pid = static_cast<int>(m_->Status().CorePID);
  m_.reset();
  runner_.reset();
  // Written behind the Manager's back once it is gone. A normal Down would have stopped the Core,
  // and the mismatch under test would never arise.
  ASSERT_FALSE(store_->SaveDesired("off"));
  Build();
  m_->BeginStartupRecovery();
  ASSERT_FALSE(m_->RunStartupRecovery(ctx));
  EXPECT_EQ(m_->Status().LastError, "core_still_running");
  EXPECT_EQ(m_->Status().Desired, "off");
  EXPECT_TRUE(procid::InspectWindowsProcess(pid, false).ok());
  EXPECT_FALSE(m_->RecoveryBlocked());
  kill(pid, SIGKILL);
  // Wait until the process is really gone, or the next recovery would find a Core where the hold
  // case expects none.
  ASSERT_TRUE(WaitFor([&] { return !procid::InspectWindowsProcess(pid, false).ok(); }));

  // An armed hold: no Core is started although protection is wanted.
  ASSERT_FALSE(store_->SaveDesired("on"));
  ASSERT_FALSE(store_->ArmMaintenanceHold("legacy_upgrade", std::chrono::system_clock::now()));
  Build();
  m_->BeginStartupRecovery();
  ASSERT_FALSE(m_->RunStartupRecovery(ctx));
  auto s = m_->Status();
  EXPECT_EQ(s.Desired, "on");
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.ProtectionState, "off");
  EXPECT_TRUE(runner_->ScanRunning()->empty());

  // An unreadable hold: intent_unreadable, and operations are allowed again.
  std::ofstream(state::DefaultPaths().MaintenanceHold) << "{";
  Build();
  m_->BeginStartupRecovery();
  // Unlike an armed hold, an unreadable one makes recovery return an error, yet the gate opens all
  // the same.
  EXPECT_TRUE(m_->RunStartupRecovery(ctx));
  EXPECT_EQ(m_->Status().LastError, "intent_unreadable");
  EXPECT_FALSE(m_->RecoveryBlocked());
}

// Protection moves from the older Core service to a Core of the Guardian's: the old Core is
// stopped while the migration barrier holds, the new Core takes over, the old unit goes.
// Each transition holds path recovery back for its whole run.
TEST_F(LifecycleTest, MigrateTakesProtectionOverBehindTheBarrier) {
  struct Calls {
    int stops = 0, removes = 0;
    bool barrierAtStop = false;
    bool failRemove = false;
  };
  // The callbacks stay in the fixture's legacy_ after the test body has ended, so they share
  // ownership of the counters.
  auto calls = std::make_shared<Calls>();
  legacy_ = std::make_shared<LegacyCoreLifecycle>();
  legacy_->Present = [](const base::Context&) -> base::Result<bool> { return true; };
  legacy_->Stop = [this, calls](const base::Context&) {
    ++calls->stops;
    // Sampled at the very moment of the stop. By the time Migrate returns the barrier has been
    // lifted, and nothing outside would show whether it held.
    calls->barrierAtStop = BarrierPresent();
    return base::Error{};
  };
  legacy_->Remove = [calls] {
    ++calls->removes;
    return calls->failRemove ? base::New("unit is busy") : base::Error{};
  };
  Build();
  std::vector<std::string> fence;
  int retired = 0;
  m_->SetPathRecoveryFence([&](bool requeueAny) { fence.push_back(requeueAny ? "begin(any)" : "begin"); },
                           [&] { fence.push_back("end"); }, [&] { ++retired; });
  auto [ctx, cancel] = base::WithTimeout({}, 60s);

  // Before startup recovery has run nothing moves.
  m_->BeginStartupRecovery();
  base::Error early = m_->Migrate(ctx, "192.168.1.1", {"203.0.113.7/32"});
  EXPECT_TRUE(base::Is(early, ErrStartupRecoveryIncomplete)) << early.Message();
  EXPECT_EQ(calls->stops, 0);
  // With the intent off and no Core running, recovery has nothing to bring up, so the Migrate that
  // follows starts from an idle Manager.
  ASSERT_FALSE(store_->SaveDesired("off"));
  ASSERT_FALSE(m_->RunStartupRecovery(ctx));
  // The second begin comes before the first end, so fences nest. A receiver that kept a plain
  // on/off flag would let path recovery loose at the inner end.
  EXPECT_EQ(fence, (std::vector<std::string>{"begin", "begin", "end", "end"}));
  fence.clear();

  ASSERT_FALSE(m_->Migrate(ctx, "192.168.1.1", {"203.0.113.7/32"})) << m_->Status().LastError;
  EXPECT_EQ(fence, (std::vector<std::string>{"begin", "end"}));
  EXPECT_EQ(calls->stops, 1);
  EXPECT_TRUE(calls->barrierAtStop) << "the old Core stopped while nothing blocked the host";
  EXPECT_EQ(calls->removes, 1);
  auto s = m_->Status();
  EXPECT_EQ(s.Desired, "on");
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_EQ(s.Phase, "committed");
  EXPECT_GT(s.CorePID, 0);
  EXPECT_FALSE(BarrierPresent());
  EXPECT_EQ(*store_->LoadDesired(), "on");

  // Already protected: only the old unit goes; its failure is the Manager's.
  calls->failRemove = true;
  // The stop count stays at 1 through this call, as the running Core is already the Guardian's.
  // The callback's text is wrapped, giving "remove migrated Core unit: unit is busy".
  base::Error again = m_->Migrate(ctx, "192.168.1.1", {"203.0.113.7/32"});
  EXPECT_EQ(again.Message(), "remove migrated Core unit: unit is busy");
  EXPECT_EQ(m_->Status().LastError, "legacy_unit_remove_failed");
  EXPECT_EQ(calls->stops, 1);

  // Down fences as a stop and retires a finished recovery once it has succeeded.
  fence.clear();
  ASSERT_FALSE(m_->Down(ctx));
  EXPECT_EQ(fence, (std::vector<std::string>{"begin(any)", "end"}));
  // The counter was never reset, so 1 also shows that neither start-up recovery nor the two
  // migrations retired anything.
  EXPECT_EQ(retired, 1);
}

// No legacy_ is set before Build, and Migrate gives up with a plain message.
TEST_F(LifecycleTest, MigrateNeedsTheOlderServicesLifecycle) {
  Build();
  auto [ctx, cancel] = base::WithTimeout({}, 10s);
  EXPECT_EQ(m_->Migrate(ctx, "192.168.1.1", {}).Message(), "legacy Core lifecycle unavailable");
}

// An update hook over the fixture Core: a version is "installed" by writing it into the
// Core's configuration (with whatever else that version does), the configuration before it
// is the snapshot, and Restore puts it back.
struct FixtureUpdates {
  std::string cfg;
  // Added when the update is activated, so the first Up still runs the healthy old configuration.
  std::string nextExtra;  // the new version's further configuration lines
  int protocol = 1;
  // Commit also closes updates that were rolled back or refused, so a count of 1 does not mean
  // that the new version stayed.
  int commits = 0, restores = 0;
  bool failRecover = false;
  // The last barrier context handed over. Recover gives it back, and as the test holds this struct
  // it outlives the Manager that bound it.
  barrier::BarrierContext bound;
};

// One update in the making. Building it touches no file; the configuration changes only in
// Activate and Restore.
class FixturePrepared : public PreparedUpdate {
 public:
  FixturePrepared(std::shared_ptr<FixtureUpdates> u, std::string snapshot, std::string to)
      : u_(std::move(u)), snapshot_(std::move(snapshot)), to_(std::move(to)) {}
  base::Error Activate(const base::Context&) override {
    fs::create_directories(fs::path(snapshot_).parent_path());
    // The copy has to come before the append. The other way round, the snapshot would already hold
    // the new version and Restore would bring that back.
    fs::copy_file(u_->cfg, snapshot_, fs::copy_options::overwrite_existing);
    std::ofstream(u_->cfg, std::ios::app) << "version=" << to_ << "\n" << u_->nextExtra;
    return {};
  }
  base::Error BindBarrierContext(const barrier::BarrierContext& bc) override {
    u_->bound = bc;
    return {};
  }
  base::Error Commit() override {
    ++u_->commits;
    return {};
  }
  std::string CoreExecutable() override { return ""; }
  std::string PreviousCoreExecutable() override { return ""; }
  int RequiredGuardianProtocol() override { return u_->protocol; }
  base::Error Restore(const base::Context&) override {
    ++u_->restores;
    // No snapshot means Activate never got that far, so the configuration is still the old one and
    // there is nothing to put back.
    if (fs::exists(snapshot_)) fs::copy_file(snapshot_, u_->cfg, fs::copy_options::overwrite_existing);
    return {};
  }
  std::string SnapshotPath() override { return snapshot_; }

 private:
  std::shared_ptr<FixtureUpdates> u_;
  std::string snapshot_, to_;
};

class FixtureHook : public UpdatePreparer {
 public:
  explicit FixtureHook(std::shared_ptr<FixtureUpdates> u) : u_(std::move(u)) {}
  base::Result<std::shared_ptr<PreparedUpdate>> Prepare(const base::Context&,
                                                        const guardianapi::UpdateRequest& req,
                                                        const std::string& package,
                                                        const state::Paths& paths) override {
    // Must match the text that Staged writes, which stands in for a real package.
    if (package != "package bytes") return base::New("not a package of ours");
    return std::shared_ptr<PreparedUpdate>(
        std::make_shared<FixturePrepared>(u_, paths.Snapshots + "/" + req.TransactionID, req.ToVersion));
  }
  // Rebuilds the update from the journal alone: tx-7 gives the path Snapshots/tx-7 again, the same
  // file Activate would have written before the Guardian stopped.
  Recovered Recover(const base::Context&, const state::Transaction& tx, const state::Paths& paths) override {
    if (u_->failRecover) return {nullptr, {}, base::New("staged material gone")};
    return {
        std::make_shared<FixturePrepared>(u_, paths.Snapshots + "/" + tx.ID, tx.ToVersion), u_->bound, {}};
  }
  std::pair<barrier::BarrierContext, base::Error> RecoveryBarrierContext(const base::Context&,
                                                                         const state::Paths&) override {
    return {{}, base::New("nothing recorded")};
  }

 private:
  std::shared_ptr<FixtureUpdates> u_;
};

// Joins each failure into one line of signature, code, stage and error code, so a test can look
// for the whole record with a single string compare.
struct RecordingReporter : Reporter {
  std::vector<std::string> records;
  void Transition(const std::string&, const std::string&) override {}
  void Record(const std::string& signature, const Failure& f) override {
    records.push_back(signature + " " + f.Code + " " + f.Stage + " " + f.ErrorCode);
  }
};

class UpdateTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // The Core lets its server through: a barrier for the hand-over can be formed.
    std::ofstream(platform::ProgramDataDir() + "/runtime.json")
        << R"({"socks_addr":")" << socks_->Addr() << R"(","server_bypass":["203.0.113.7/32"]})";
    updates_ = std::make_shared<FixtureUpdates>();
    updates_->cfg = cfg_;
    // Filled in advance for the recovery tests, where no running update has bound a context before
    // Recover is asked for one.
    updates_->bound.Gateway = "192.168.1.1";
    updates_->bound.ServerBypass = {"203.0.113.7/32"};
    updates_->bound.BlockIPv6 = true;
    hook_ = std::make_shared<FixtureHook>(updates_);
    // Staged and Journal use the store, and some tests call them before Build. Build swaps in
    // another Store over the same default paths, so files written through this one are still
    // found.
    store_ = std::make_shared<state::Store>(state::DefaultPaths());
    // Build takes the base pointer; the derived one is kept so that tests can read the records.
    reporter_ = reporter = std::make_shared<RecordingReporter>();
  }
  void BuildWithUpdates() {
    Build(std::make_shared<timing::VirtualClock>(5ms));
    // Replaces the shipped ownership test with one that accepts files of the user running the
    // tests, because the staged package belongs to that user.
    ManagerTesting(*m_).SetUpdateProtectionCheck(
        [](const std::string&, const struct stat& st) { return st.st_uid == ::geteuid(); });
  }
  // The package, staged where the request names it.
  guardianapi::UpdateRequest Staged(const std::string& tx) {
    state::Paths paths = store_->GuardianPaths();
    EXPECT_FALSE(store_->EnsureDirectories());
    fs::create_directories(paths.Staging + "/" + tx);
    fs::permissions(paths.Staging + "/" + tx, fs::perms::owner_all);
    std::ofstream(paths.Staging + "/" + tx + "/pkg.zip") << "package bytes";
    fs::permissions(paths.Staging + "/" + tx + "/pkg.zip", fs::perms::owner_read | fs::perms::owner_write);
    // The digest is computed from the same bytes as the file, so the request passes until a test
    // alters a field. The package is named by its Windows path, while the file itself lies under
    // the store's staging directory.
    return {tx,
            "v0.5.22",
            "v0.5.23",
            base::HexEncode(base::SHA256("package bytes")),
            "C:\\ProgramData\\qv\\state\\update\\staging\\" + tx + "\\pkg.zip",
            "",
            0,
            0};
  }
  state::Transaction Journal(const std::string& phase, const std::string& lastError = "") {
    auto now = std::chrono::system_clock::now();
    // A well-formed journal: 64 characters for the digest, and a start one second before the
    // update time. Recovery rejects a journal whose times run backwards.
    return {"tx-7",
            "v0.5.22",
            "v0.5.23",
            phase,
            false,
            std::string(64, 'b'),
            store_->GuardianPaths().Snapshots + "/tx-7",
            now - 1s,
            now,
            lastError};
  }

  std::shared_ptr<FixtureUpdates> updates_;
  std::shared_ptr<RecordingReporter> reporter;
};

TEST_F(UpdateTest, ACommittedUpdateRunsTheNewCoreAndLeavesAReceipt) {
  BuildWithUpdates();
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  ASSERT_FALSE(m_->Up(ctx)) << m_->Status().LastError;
  int before = static_cast<int>(m_->Status().CorePID);
  base::LogCaptureStart();
  auto r = m_->Update(ctx, Staged("tx-1"));
  // Taken before the assertion, so the capture is ended even on failure and its text can go into
  // the message.
  std::string log = base::LogCaptureTake();
  ASSERT_TRUE(r.ok()) << r.error().Message() << "\n" << log;
  EXPECT_EQ(r->Phase, "committed");
  EXPECT_TRUE(r->CoreActivated);
  EXPECT_FALSE(r->RolledBack);
  EXPECT_EQ(r->ProtectionState, "protected");
  auto s = m_->Status();
  EXPECT_EQ(s.Phase, "committed");
  EXPECT_EQ(s.CoreVersion, "v0.5.23");
  EXPECT_NE(s.CorePID, before);
  EXPECT_FALSE(procid::InspectWindowsProcess(before, false).ok());
  EXPECT_EQ(ManagerTesting(*m_).ExpectedCoreVersion(), "v0.5.23");
  EXPECT_FALSE(BarrierPresent());
  EXPECT_EQ(updates_->bound.ServerBypass, (std::vector<std::string>{"203.0.113.7/32"}));
  EXPECT_EQ(updates_->commits, 1);
  EXPECT_EQ(updates_->restores, 0);
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));
  auto receipt = store_->LoadReceipt();
  // Loading succeeds with an empty value when there is no receipt, so both parts are needed before
  // the pointer is used.
  ASSERT_TRUE(receipt.ok() && *receipt);
  EXPECT_EQ((*receipt)->Outcome, "committed");
  EXPECT_EQ((*receipt)->TransactionID, "tx-1");
  EXPECT_NE(log.find("guardian_update_prepared to=v0.5.23 elapsed="), std::string::npos) << log;
  EXPECT_NE(log.find("guardian_update_handover_begin to=v0.5.23 handover_budget=1m0s"), std::string::npos);
  // Settled: a later update from the old version no longer matches the running Core.
  auto stale = m_->Update(ctx, Staged("tx-2"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(base::As<UpdateError>(stale.error())->Code, "update_state_invalid");
  ASSERT_FALSE(m_->Down(ctx));
}

TEST_F(UpdateTest, AnUnhealthyNewCoreIsRolledBackWithItsStartFailure) {
  updates_->nextExtra = "start_failure=tunnel_unreachable\nfailure_delay_ms=300\n";
  BuildWithUpdates();
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  ASSERT_FALSE(m_->Up(ctx)) << m_->Status().LastError;
  auto r = m_->Update(ctx, Staged("tx-1"));
  // A rollback that worked is a result, not an error, so callers must read RolledBack or Phase to
  // learn that the new version did not stay.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Phase, "rolled_back");
  EXPECT_TRUE(r->RolledBack);
  EXPECT_EQ(r->CoreStartFailure, "tunnel_unreachable");
  auto s = m_->Status();
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_EQ(s.Phase, "rolled_back");
  EXPECT_EQ(s.CoreVersion, "v0.5.22");
  EXPECT_EQ(s.LastError, "new_core_health_failed");
  EXPECT_EQ(updates_->restores, 1);
  EXPECT_EQ(updates_->commits, 1);
  EXPECT_FALSE(BarrierPresent());
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));
  auto receipt = store_->LoadReceipt();
  ASSERT_TRUE(receipt.ok() && *receipt);
  EXPECT_EQ((*receipt)->Outcome, "rolled_back");
  // The record gives the signature first, then the code, stage and error code.
  EXPECT_NE(std::find(reporter->records.begin(), reporter->records.end(),
                      "update:rolled_back rolled_back rolled_back new_core_health_failed"),
            reporter->records.end());
  ASSERT_FALSE(m_->Down(ctx));
}

TEST_F(UpdateTest, RefusalsLeaveTheCoreAndTheJournalAlone) {
  BuildWithUpdates();
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  // Reduces a result to one comparable string: ok, the code of an UpdateError, or the bare message
  // for another kind of error.
  auto code = [&](const guardianapi::UpdateRequest& req) {
    auto r = m_->Update(ctx, req);
    if (r.ok()) return std::string("ok");
    auto* u = base::As<UpdateError>(r.error());
    return u ? u->Code : r.error().Message();
  };
  EXPECT_EQ(code(Staged("tx-1")), "update_state_invalid");  // protection is off
  ASSERT_FALSE(m_->Up(ctx));
  int pid = static_cast<int>(m_->Status().CorePID);
  // The same transaction ID is staged again for each request, as a refusal does not use it up.
  auto wrongFrom = Staged("tx-1");
  wrongFrom.FromVersion = "v0.5.20";
  auto otherBytes = Staged("tx-1");
  otherBytes.AssetSHA256 = std::string(64, 'c');
  EXPECT_EQ(code(wrongFrom), "update_state_invalid");
  EXPECT_EQ(code(otherBytes), "update_package_digest_mismatch");
  // This refusal comes after Prepare has returned an update, which is why the hook sees one Commit
  // even though nothing was installed.
  updates_->protocol = 2;
  EXPECT_EQ(code(Staged("tx-1")), "guardian_protocol_unsupported");
  EXPECT_EQ(updates_->commits, 1);  // the prepared update was closed
  updates_->protocol = 1;
  // The shipped protection test never passes on this platform.
  ManagerTesting(*m_).SetUpdateProtectionCheck(GuardianOwnsUpdatePath);
  // Kept as the last refusal: with the shipped check back in place, every later request would stop
  // here before reaching its own reason.
  EXPECT_EQ(code(Staged("tx-1")), "update_package_path_invalid");
  EXPECT_EQ(m_->Status().CorePID, pid);
  EXPECT_EQ(m_->Status().ProtectionState, "protected");
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));
  ASSERT_FALSE(m_->Down(ctx));
}

// A journal an earlier Guardian left, settled at start-up by what its phase says was done.
TEST_F(UpdateTest, StartupRecoverySettlesTheJournalByItsPhase) {
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  const state::Paths paths = store_->GuardianPaths();
  auto backwards = Journal("activating");
  // Gives a start one second after the last update, a history that cannot have happened.
  std::swap(backwards.StartedAt, backwards.UpdatedAt);
  auto committed = Journal("committed");
  struct Case {
    const char* what;
    state::Transaction journal;
    bool receipt = false;
    bool failRecover = false;
    // The exact text returned by recovery, while lastError below holds just the code shown in the
    // status; an empty lastError is not checked.
    std::string err;      // "" : none
    std::string outcome;  // the receipt's outcome afterwards; "" : no receipt
    bool journalKept = false;
    bool barrier = false;
    std::string lastError;
    bool desiredOn = false;
  };
  // What was done decides the outcome. If the old Core never stopped, nothing was replaced and the
  // journal closes as rolled back. If activation failed, the journal stays for someone to act on,
  // and a barrier goes up only when protection is wanted, as the last two rows show.
  std::vector<Case> cases = {
      {"updated before started", backwards, false, false, "update_journal_malformed", "", true, true,
       "update_journal_malformed"},
      {"an idle phase", Journal("idle"), false, false, "update_journal_malformed", "", true, true,
       "update_journal_malformed"},
      {"committed with its receipt", committed, true, false, "", "committed", false, false, ""},
      {"prepared, nothing changed", Journal("prepared"), false, false, "", "", false, false, ""},
      {"the hook cannot rebuild it", Journal("activating"), false, true,
       "update_recovery_metadata_failed: staged material gone", "", true, true,
       "update_recovery_metadata_failed"},
      {"the old Core never stopped", Journal("needs_attention", "old_core_stop_failed"), false, false, "",
       "rolled_back", false, false, ""},
      {"activation failed", Journal("needs_attention", "update_activate_failed"), false, false,
       "update_needs_attention: last_error=update_activate_failed", "", true, true, "update_activate_failed",
       true},
      {"activation failed, protection off", Journal("needs_attention", "update_activate_failed"), false,
       false, "update_needs_attention: last_error=update_activate_failed", "", true, false,
       "update_activate_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A receipt from the previous case would look like proof that this journal had already been
    // settled.
    fs::remove(paths.Receipt);
    ASSERT_FALSE(store_->SaveTransaction(c.journal));
    if (c.receipt)
      ASSERT_FALSE(store_->SaveReceipt({c.journal.ID, c.journal.FromVersion, c.journal.ToVersion,
                                        c.journal.AssetDigest, c.journal.Phase, c.journal.UpdatedAt + 1s}));
    updates_->failRecover = c.failRecover;
    updates_->commits = 0;
    if (c.desiredOn) ASSERT_FALSE(store_->SaveDesired("on"));
    Build();
    m_->BeginStartupRecovery();
    base::Error e = m_->RunStartupRecovery(ctx);
    EXPECT_EQ(e ? e.Message() : "", c.err);
    EXPECT_EQ(fs::exists(paths.Transaction), c.journalKept);
    auto receipt = store_->LoadReceipt();
    ASSERT_TRUE(receipt.ok());
    EXPECT_EQ(*receipt ? (*receipt)->Outcome : "", c.outcome);
    EXPECT_EQ(BarrierPresent(), c.barrier);
    if (!c.lastError.empty()) EXPECT_EQ(m_->Status().LastError, c.lastError);
    // A journal that is dropped must also have its prepared update closed, exactly once for each
    // case.
    if (!c.journalKept && !c.failRecover) EXPECT_EQ(updates_->commits, 1);
    if (c.journal.Phase == "committed" && !c.journalKept)
      EXPECT_EQ(ManagerTesting(*m_).ExpectedCoreVersion(), "v0.5.23");
    // Two separate gates: an update that needs attention blocks Up through its own flag and leaves
    // the recovery gate open, while the other errors keep the recovery gate shut.
    if (c.err.rfind("update_needs_attention", 0) == 0) {
      EXPECT_TRUE(m_->UpdateAttentionBlocked());
      EXPECT_FALSE(m_->RecoveryBlocked());
      EXPECT_TRUE(base::Is(m_->Up(ctx), ErrUpdateNeedsAttention));
    } else {
      EXPECT_EQ(m_->RecoveryBlocked(), !c.err.empty());
    }
    (void)m_->ClearOrphanBarrier(ctx);
    (void)store_->ClearTransaction();
    // The next case must start with protection off, unless it asks for on, and without the barrier
    // and journal cleared above.
    ASSERT_FALSE(store_->SaveDesired("off"));
    m_.reset();
  }
}

// The Guardian stopped while the new Core was being started: the next one rolls back behind
// the barrier and brings the previous version's Core up.
TEST_F(UpdateTest, AnUpdateCaughtActivatingIsRolledBackAtStartUp) {
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  ASSERT_FALSE(store_->SaveDesired("on"));
  std::ofstream(cfg_, std::ios::app) << "version=v0.5.23\n";  // the new version was activated
  std::string snapshot = store_->GuardianPaths().Snapshots + "/tx-7";
  ASSERT_FALSE(store_->EnsureDirectories());
  // The snapshot is the configuration without the version line, so restoring it makes the Core
  // report v0.5.22 again.
  std::ofstream(snapshot) << "runtime_file=" << platform::ProgramDataDir() << "/runtime.json\n";
  ASSERT_FALSE(store_->SaveTransaction(Journal("activating")));
  BuildWithUpdates();
  m_->BeginStartupRecovery();
  ASSERT_FALSE(m_->RunStartupRecovery(ctx)) << m_->Status().LastError;
  auto s = m_->Status();
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_EQ(s.Phase, "rolled_back");
  EXPECT_EQ(s.CoreVersion, "v0.5.22");
  // Recovery returned no error, yet the status keeps a code that tells why the phase reads
  // rolled_back.
  EXPECT_EQ(s.LastError, "update_recovered");
  EXPECT_EQ(updates_->restores, 1);
  EXPECT_FALSE(BarrierPresent());
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));
  auto receipt = store_->LoadReceipt();
  ASSERT_TRUE(receipt.ok() && *receipt);
  EXPECT_EQ((*receipt)->Outcome, "rolled_back");
  ASSERT_FALSE(m_->Down(ctx));
}

// A Guardian that died while installing the barrier leaves the old Core running: the next
// one adopts it and closes the journal as rolled back. One that died after the commit but
// before the receipt brings the new version's Core up and closes it as committed.
TEST_F(UpdateTest, TheNextGuardianClosesWhatTheJournalRecords) {
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  BuildWithUpdates();
  ASSERT_FALSE(m_->Up(ctx));
  const int pid = static_cast<int>(m_->Status().CorePID);
  m_.reset();
  runner_.reset();
  auto intent = Journal("prepared");
  // The intent flag changes the result: a plain prepared journal is dropped without a receipt, but
  // with the flag set it is closed as rolled back and leaves one.
  intent.BarrierInstallIntent = true;
  ASSERT_FALSE(store_->SaveTransaction(intent));
  BuildWithUpdates();
  m_->BeginStartupRecovery();
  ASSERT_FALSE(m_->RunStartupRecovery(ctx)) << m_->Status().LastError;
  auto s = m_->Status();
  EXPECT_EQ(s.CorePID, pid);
  EXPECT_EQ(s.Phase, "rolled_back");
  EXPECT_EQ(s.LastError, "barrier_install_recovered");
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_FALSE(BarrierPresent());
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));
  EXPECT_EQ((*store_->LoadReceipt())->Outcome, "rolled_back");
  ASSERT_FALSE(m_->Down(ctx));

  m_.reset();
  runner_.reset();
  // The Down above stored off, and with that the recovery would not bring a Core up.
  ASSERT_FALSE(store_->SaveDesired("on"));
  std::ofstream(cfg_, std::ios::app) << "version=v0.5.23\n";
  // The receipt still on disk is the first half's, with the same transaction ID but the outcome
  // rolled_back. The last check shows that it gets replaced and is not taken as settling this
  // journal.
  ASSERT_FALSE(store_->SaveTransaction(Journal("committed")));
  BuildWithUpdates();
  m_->BeginStartupRecovery();
  ASSERT_FALSE(m_->RunStartupRecovery(ctx)) << m_->Status().LastError;
  s = m_->Status();
  EXPECT_EQ(s.Phase, "committed");
  EXPECT_EQ(s.CoreVersion, "v0.5.23");
  EXPECT_EQ(s.ProtectionState, "protected");
  // The expected version has to move with the commit; the Manager was built for v0.5.22 and learns
  // of v0.5.23 from the journal.
  EXPECT_EQ(ManagerTesting(*m_).ExpectedCoreVersion(), "v0.5.23");
  EXPECT_FALSE(BarrierPresent());
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));
  EXPECT_EQ((*store_->LoadReceipt())->Outcome, "committed");
  ASSERT_FALSE(m_->Down(ctx));
}

}  // namespace
}  // namespace qv::manager
