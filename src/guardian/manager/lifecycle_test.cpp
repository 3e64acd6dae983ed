#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "guardian/manager/manager_testing.h"
#include "host/winfw/test_support.h"
#include "platform/paths/paths.h"
#include "support/testpeers.h"

namespace qv::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string FakeCore() {
  return fs::canonical(std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv").string();
}

// A Guardian's Manager with its real parts: the runner with a fake Core on a real control
// socket, the health gate through a real SOCKS5 server, the barrier on the filter model.
class LifecycleTest : public winfw::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    MachineTest::SetUp();
    fs::create_directories(platform::ProgramDataDir());
    auto socks = testpeers::StartMicrosocks();
    ASSERT_TRUE(socks.ok()) << socks.error().Message();
    socks_ = std::move(*socks);
    cfg_ = platform::ProgramDataDir() + "/config.txt";
    std::ofstream(platform::ProgramDataDir() + "/runtime.json")
        << R"({"socks_addr":")" << socks_->Addr() << R"("})";
    WriteConfig("");
  }
  void TearDown() override {
    m_.reset();
    runner_.reset();
    if (auto cores = procid::ScanRunningCores("lifecycle"); cores.ok())
      for (const auto& c : *cores) kill(c.PID, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(20000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MachineTest::TearDown();
  }
  void WriteConfig(const std::string& extra) {
    std::ofstream(cfg_) << "runtime_file=" << platform::ProgramDataDir() << "/runtime.json\n" << extra;
  }
  void Build(std::shared_ptr<timing::Clock> healthClock = nullptr) {
    corerunner::Options ro;
    ro.ExecutablePath = FakeCore();
    ro.ConfigPath = cfg_;
    runner_ = std::make_shared<corerunner::ExecCoreRunner>(ro);
    store_ = std::make_shared<state::Store>(state::DefaultPaths());
    auto h = std::make_shared<health::HealthChecker>();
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
    auto m = Manager::NewManager(o);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = std::move(*m);
  }
  bool BarrierPresent() { return !FloorFilters(winfw::kBarrierKeys).empty(); }
  template <class F>
  bool WaitFor(F pred, std::chrono::milliseconds limit = 10000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::unique_ptr<testpeers::SocksServer> socks_;
  testpeers::EchoServer echo_;
  std::string cfg_;
  std::shared_ptr<corerunner::ExecCoreRunner> runner_;
  std::shared_ptr<state::Store> store_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<LegacyCoreLifecycle> legacy_;
};

TEST_F(LifecycleTest, UpRestartAfterACrashAndDown) {
  Build();
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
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
  kill(static_cast<pid_t>(s.CorePID), SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    auto now = m_->Status();
    return now.ProtectionState == "protected" && now.CorePID != s.CorePID;
  }));
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_needs_attention code=core_unexpected_exit desired=on protection=blocked"),
            std::string::npos)
      << log;
  EXPECT_FALSE(BarrierPresent());
  EXPECT_EQ(ManagerTesting(*m_).BarrierOwnership().Proof, barrier::BarrierProof::None);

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
    auto [brief, c2] = base::WithTimeout({}, 50ms);
    EXPECT_EQ(*m_->RestartCoreForSettings(brief), "deferred");
  }
  EXPECT_EQ(fence, (std::vector<std::string>{"begin", "end", "begin", "end", "begin", "end"}));
  ASSERT_FALSE(m_->Down(ctx));
}

TEST_F(LifecycleTest, ACoreThatReportsItsStartFailureLeavesTheHostBlocked) {
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n");
  Build(std::make_shared<timing::VirtualClock>(5ms));
  auto [ctx, cancel] = base::WithTimeout({}, 60s);
  base::Error e = m_->Up(ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("wait for Core health: core health check timed out after 20s: ", 0), 0u)
      << e.Message();
  auto s = m_->Status();
  EXPECT_EQ(s.LastError, "core_tunnel_unreachable");
  EXPECT_EQ(s.ProtectionState, "blocked");
  EXPECT_EQ(s.Desired, "on");
  EXPECT_TRUE(BarrierPresent());
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);

  ASSERT_FALSE(m_->Down(ctx));
  EXPECT_EQ(m_->Status().ProtectionState, "off");
  EXPECT_FALSE(BarrierPresent());
}

TEST_F(LifecycleTest, RefusalsBeforeAnyChange) {
  Build();
  ManagerTesting(*m_).SetRecoveryBlocked(true);
  EXPECT_EQ(m_->Up({}).Message(), "guardian startup recovery incomplete");
  EXPECT_EQ(m_->Down({}).Message(), "guardian startup recovery incomplete");
  EXPECT_EQ(*store_->LoadDesired(), "off");
  ManagerTesting(*m_).SetRecoveryBlocked(false);

  // A Core nobody recorded: ownership is uncertain, and nothing else starts.
  pid_t byHand = 0;
  {
    std::vector<std::string> args = {FakeCore(), "run", "-c", cfg_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    byHand = fork();
    if (byHand == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ASSERT_TRUE(WaitFor([&] { return runner_->ScanRunning().ok() && runner_->ScanRunning()->size() == 1; }));
  base::Error e = m_->Up({});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, corerunner::ErrCoreOwnershipUncertain)) << e.Message();
  EXPECT_EQ(m_->Status().LastError, "core_ownership_uncertain");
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
  ASSERT_TRUE(procid::InspectWindowsProcess(pid, false).ok());

  Build();
  m_->BeginStartupRecovery();
  EXPECT_EQ(m_->Up(ctx).Message(), "guardian startup recovery incomplete");
  ASSERT_FALSE(m_->RunStartupRecovery(ctx)) << m_->Status().LastError;
  auto s = m_->Status();
  EXPECT_EQ(s.ProtectionState, "protected");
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
  ASSERT_FALSE(store_->SaveDesired("off"));
  Build();
  m_->BeginStartupRecovery();
  ASSERT_FALSE(m_->RunStartupRecovery(ctx));
  EXPECT_EQ(m_->Status().LastError, "core_still_running");
  EXPECT_EQ(m_->Status().Desired, "off");
  EXPECT_TRUE(procid::InspectWindowsProcess(pid, false).ok());
  EXPECT_FALSE(m_->RecoveryBlocked());
  kill(pid, SIGKILL);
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
  auto calls = std::make_shared<Calls>();
  legacy_ = std::make_shared<LegacyCoreLifecycle>();
  legacy_->Present = [](const base::Context&) -> base::Result<bool> { return true; };
  legacy_->Stop = [this, calls](const base::Context&) {
    ++calls->stops;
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
  ASSERT_FALSE(store_->SaveDesired("off"));
  ASSERT_FALSE(m_->RunStartupRecovery(ctx));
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
  base::Error again = m_->Migrate(ctx, "192.168.1.1", {"203.0.113.7/32"});
  EXPECT_EQ(again.Message(), "remove migrated Core unit: unit is busy");
  EXPECT_EQ(m_->Status().LastError, "legacy_unit_remove_failed");
  EXPECT_EQ(calls->stops, 1);

  // Down fences as a stop and retires a finished recovery once it has succeeded.
  fence.clear();
  ASSERT_FALSE(m_->Down(ctx));
  EXPECT_EQ(fence, (std::vector<std::string>{"begin(any)", "end"}));
  EXPECT_EQ(retired, 1);
}

TEST_F(LifecycleTest, MigrateNeedsTheOlderServicesLifecycle) {
  Build();
  auto [ctx, cancel] = base::WithTimeout({}, 10s);
  EXPECT_EQ(m_->Migrate(ctx, "192.168.1.1", {}).Message(), "legacy Core lifecycle unavailable");
}

}  // namespace
}  // namespace qv::manager
