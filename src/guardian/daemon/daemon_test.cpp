// The Guardian daemon in this process with its real parts: guardian.sock served to curl, the
// Core runner with a stand-in Core on a real control socket, the health gate through a real
// SOCKS5 server, the barrier on the filter model, and the reconcile loop on a virtual clock.
#include "guardian/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "guardian/daemon/daemon_testing.h"
#include "guardian/procid/process.h"
#include "guardian/state/store.h"
#include "host/winfw/test_support.h"
#include "platform/paths/paths.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;

std::string FakeCore() {
  return fs::canonical(std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv").string();
}

struct Answer {
  int code = 0;
  nlohmann::json body;
};

class DaemonTest : public winfw::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the Guardian runs as root";
    MachineTest::SetUp();
    fs::create_directories(platform::ProgramDataDir());
    auto socks = testpeers::StartMicrosocks();
    ASSERT_TRUE(socks.ok()) << socks.error().Message();
    socks_ = std::move(*socks);
    cfg_ = platform::ProgramDataDir() + "/config.yaml";
    sock_ = platform::ProgramDataDir() + "/guardian.sock";
    std::ofstream(platform::ProgramDataDir() + "/runtime.json")
        << R"({"socks_addr":")" << socks_->Addr() << R"("})";
    WriteConfig("");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Stop();
    if (auto cores = procid::scanRunningCores("daemon test"); cores.ok())
      for (const auto& c : *cores) kill(c.PID, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MachineTest::TearDown();
  }

  // config.yaml for the Guardian that is also the stand-in Core's settings.
  void WriteConfig(const std::string& core, const std::string& yaml = "mode: host\n") {
    std::ofstream out(cfg_);
    out << "# runtime_file=" << platform::ProgramDataDir() << "/runtime.json\n";
    out << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n";
    std::istringstream lines(core);
    for (std::string l; std::getline(lines, l);) out << "# " << l << "\n";
    out << yaml;
  }

  void Start() {
    auto hooks = std::make_shared<DaemonTestHooks>();
    hooks->CoreExecutable = FakeCore();
    hooks->HealthProbeAddr = "127.0.0.1:" + std::to_string(echo_.tcp_port());
    hooks->HealthClock = std::make_shared<timing::VirtualClock>(5ms);
    hooks->ReconcileClock = std::make_shared<timing::VirtualClock>(20ms);
    hooks->LANIfaceAddrs = [] { return std::vector<gateway::IfaceCIDR>{}; };
    DaemonOptions o = PlatformDaemonOptions(cfg_);
    o.testHooks = hooks;
    auto [ctx, cancel] = base::WithCancel({});
    cancel_ = cancel;
    done_ = false;
    thread_ = std::thread([this, o, ctx = ctx] {
      result_ = RunDaemon(ctx, o);
      done_ = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done_ || Curl("GET", "/v1/status").code == 200; })) << result_.Message();
    ASSERT_FALSE(done_) << result_.Message();
  }
  base::Error Stop() {
    if (cancel_) cancel_({});
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
    return result_;
  }

  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {
        "/usr/bin/curl",      "-s", "-m", "70", "-X", method, "-w", "\n%{http_code}", "--unix-socket", sock_,
        "http://local" + path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    auto r = testing::RunProgram(argv);
    Answer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.code = std::atoi(r.out.c_str() + nl + 1);
    a.body = nlohmann::json::parse(r.out.substr(0, nl), nullptr, false);
    return a;
  }
  nlohmann::json Status() { return Curl("GET", "/v1/status").body; }

  bool BarrierPresent() { return !FloorFilters(winfw::barrierKeys).empty(); }
  template <class F>
  bool WaitFor(F pred, std::chrono::milliseconds limit = 20000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  std::unique_ptr<testpeers::SocksServer> socks_;
  testpeers::EchoServer echo_;
  std::string cfg_, sock_;
  std::thread thread_;
  base::CancelFunc cancel_;
  std::atomic<bool> done_{false};
  base::Error result_;
  std::string log_;
};

TEST_F(DaemonTest, UpRestartBehindTheBarrierAndDown) {
  base::LogCaptureStart();
  Start();
  auto up = Curl("POST", "/v1/up");
  ASSERT_EQ(up.code, 200) << up.body.dump();
  auto s = Status();
  EXPECT_EQ(s["desired"], "on");
  EXPECT_EQ(s["phase"], "committed");
  EXPECT_EQ(s["protection_state"], "protected");
  EXPECT_EQ(s["dns_state"], "not_needed");
  EXPECT_FALSE(BarrierPresent());
  int pid = s["core_pid"].get<int>();

  // The Core dies while its restart cannot succeed: the host stays blocked behind the
  // barrier; once a start can succeed again, the reconcile loop brings the Core back.
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n");
  kill(pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    auto now = Status();
    return BarrierPresent() && now["protection_state"] == "blocked" && now.contains("last_error");
  })) << Status().dump();
  WriteConfig("");
  ASSERT_TRUE(WaitFor([&] { return Status()["protection_state"] == "protected"; })) << Status().dump();
  EXPECT_FALSE(BarrierPresent());
  std::string log = base::LogCaptureTake();
  size_t died = log.find("guardian_needs_attention code=core_unexpected_exit desired=on protection=blocked");
  EXPECT_NE(died, std::string::npos) << log;
  EXPECT_NE(log.find("guardian_needs_attention code=core_restart_failed", died), std::string::npos) << log;
  EXPECT_NE(log.find("guardian_reconcile_executed action=start_core outcome=ok code=none detail=none", died),
            std::string::npos)
      << log;

  auto down = Curl("POST", "/v1/down");
  ASSERT_EQ(down.code, 200) << down.body.dump();
  s = Status();
  EXPECT_EQ(s["desired"], "off");
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["protection_state"], "off");
  EXPECT_FALSE(BarrierPresent());
  EXPECT_TRUE(procid::scanRunningCores("test")->empty());
}

TEST_F(DaemonTest, AFailedStartKeepsTheHostBlocked) {
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n");
  Start();
  auto up = Curl("POST", "/v1/up");
  EXPECT_EQ(up.code, 500);
  EXPECT_EQ(up.body["code"], "core_tunnel_unreachable") << up.body.dump();
  EXPECT_TRUE(WaitFor([&] {
    auto s = Status();
    return s["last_error"] == "core_tunnel_unreachable" && s["protection_state"] == "blocked";
  })) << Status().dump();
  EXPECT_TRUE(BarrierPresent());
}

TEST_F(DaemonTest, TheNextGuardianAdoptsTheCoreAndAccountsForALeftoverBarrier) {
  Start();
  ASSERT_EQ(Curl("POST", "/v1/up").code, 200);
  int pid = Status()["core_pid"].get<int>();
  ASSERT_FALSE(Stop());
  EXPECT_FALSE(fs::exists(sock_));
  ASSERT_TRUE(procid::inspectWindowsProcess(pid, false).ok()) << "a Guardian shutdown left the Core running";

  // A Guardian that died holding its barrier leaves the floor behind.
  ASSERT_FALSE(winfw::InstallBarrier({}));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Status()["protection_state"] == "protected"; })) << Status().dump();
  EXPECT_EQ(Status()["core_pid"], pid);
  EXPECT_FALSE(BarrierPresent()) << "protected while a stale floor blocks the machine";

  // With protection off, a leftover floor goes at start-up.
  ASSERT_EQ(Curl("POST", "/v1/down").code, 200);
  ASSERT_FALSE(Stop());
  ASSERT_FALSE(winfw::InstallBarrier({}));
  Start();
  ASSERT_TRUE(WaitFor([&] { return !BarrierPresent(); }));
  EXPECT_EQ(Status()["protection_state"], "off");
}

TEST_F(DaemonTest, ProtectionOffWithACoreStillRunningLeavesItAlone) {
  state::Store store(state::DefaultPaths());
  ASSERT_FALSE(store.ensureDirectories());
  ASSERT_FALSE(store.SaveDesired("off"));
  pid_t core = fork();
  if (core == 0) {
    execl(FakeCore().c_str(), FakeCore().c_str(), "run", "-c", cfg_.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return procid::scanRunningCores("test")->size() == 1; }));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Status()["last_error"] == "core_still_running"; })) << Status().dump();
  EXPECT_EQ(Status()["desired"], "off");
  EXPECT_EQ(kill(core, 0), 0);
  kill(core, SIGKILL);
  waitpid(core, nullptr, 0);
}

TEST_F(DaemonTest, UntilARecoverySucceedsStateChangesAreRefused) {
  state::Store store(state::DefaultPaths());
  ASSERT_FALSE(store.ensureDirectories());
  std::ofstream(state::DefaultPaths().Desired) << "{not json";
  base::LogCaptureStart();
  Start();
  auto up = Curl("POST", "/v1/up");
  EXPECT_EQ(up.code, 500) << up.body.dump();
  EXPECT_EQ(up.body["code"], "recovery_incomplete") << up.body.dump();
  EXPECT_EQ(Curl("GET", "/v1/status").code, 200);
  // Retried on its schedule (0.1, 0.2, 0.4 s ...), logged once while the error stays the same.
  std::this_thread::sleep_for(1000ms);
  std::string log = base::LogCaptureTake();
  size_t first = log.find("guardian_startup_recovery_failed attempt=1 ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("guardian_startup_recovery_failed", first + 1), std::string::npos) << log;
  base::LogCaptureStart();
  ASSERT_FALSE(store.SaveDesired("off"));
  ASSERT_TRUE(WaitFor([&] { return Curl("POST", "/v1/down").code == 200; }));
  log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_startup_recovery_recovered after_failures="), std::string::npos) << log;
}

TEST_F(DaemonTest, RouterModeServesConsolePairingThroughTheLANAPI) {
  WriteConfig("", "mode: router\n");
  Start();
  auto pair = Curl("POST", "/v1/router/pair", R"({"role":"manager"})");
  ASSERT_EQ(pair.code, 200) << pair.body.dump();
  EXPECT_EQ(pair.body["code"].get<std::string>().size(), 6u) << pair.body.dump();
  EXPECT_EQ(pair.body["router_id"].get<std::string>().size(), 16u) << pair.body.dump();
  EXPECT_TRUE(fs::exists(platform::ProgramDataDir() + "/router-identity.pem"));
  // Outside router mode the hook is not there.
  ASSERT_FALSE(Stop());
  WriteConfig("");
  Start();
  EXPECT_EQ(Curl("POST", "/v1/router/pair", R"({"role":"manager"})").code, 501);
}

TEST(StaleSocket, OnlyAProvablyDeadSocketOfAdministratorsIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for socket owners";
  testing::TempRoot tmp;
  std::string path = tmp.path + "/guardian.sock";
  auto bindAt = [&](bool listen, const std::string& at = "") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (at.empty() ? path : at).c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) ::listen(fd, 4);
    return fd;
  };
  // Nobody listens: removed.
  int dead = bindAt(false);
  ::close(dead);
  EXPECT_FALSE(removeStaleSocketWithDial(path, 0, DialUnixSocket));
  EXPECT_FALSE(fs::exists(path));
  // Somebody listens: refused, untouched.
  int live = bindAt(true);
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, DialUnixSocket).Message(),
            "Guardian socket " + path + " is active");
  EXPECT_TRUE(fs::exists(path));
  ::close(live);
  // A dial that neither connects nor is refused proves nothing.
  auto slow = [](const std::string& p, base::Duration) {
    return base::Errorf("dial unix %s: i/o timeout", p);
  };
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, slow).Message(),
            "cannot prove Guardian socket " + path + " is stale: dial unix " + path + ": i/o timeout");
  // Replaced between the two looks.
  auto swap = [&](const std::string& p, base::Duration d) {
    Error refused = DialUnixSocket(p, d);
    ::close(bindAt(false, p + ".new"));
    ::rename((p + ".new").c_str(), p.c_str());
    return refused;
  };
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, swap).Message(),
            "Guardian socket " + path + " changed during stale check");
  // Owned by an ordinary user.
  ASSERT_EQ(::lchown(path.c_str(), 1000, 1000), 0);
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, DialUnixSocket).Message(),
            "refusing to replace socket owned by UID 65534");
  ::unlink(path.c_str());
  // Not a socket at all.
  std::ofstream(path) << "x";
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, DialUnixSocket).Message(),
            "refusing to replace non-socket " + path);
}

TEST(StartupRecoverySchedule, WaitsDoubleUpToFiveSeconds) {
  std::vector<long> waits;
  base::Duration d = 100ms;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    d = nextRecoveryDelay(d);
  }
  EXPECT_EQ(waits, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
}

TEST(StartupRecoveryLogTest, EachDistinctFailureOnceThenTheRecovery) {
  base::LogCaptureStart();
  StartupRecoveryLog log;
  log.observe(base::New("a"));
  log.observe(base::New("a"));
  log.observe(base::New("b"));
  log.observe(base::New("a"));
  log.observe({});
  std::string out = base::LogCaptureTake();
  EXPECT_NE(out.find("guardian_startup_recovery_failed attempt=1 err=a (retried"), std::string::npos) << out;
  EXPECT_EQ(out.find("attempt=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("guardian_startup_recovery_failed attempt=3 err=b (retried"), std::string::npos) << out;
  EXPECT_NE(out.find("guardian_startup_recovery_failed attempt=4 err=a (retried"), std::string::npos) << out;
  EXPECT_NE(out.find("guardian_startup_recovery_recovered after_failures=4"), std::string::npos) << out;

  base::LogCaptureStart();
  StartupRecoveryLog quiet;
  quiet.observe({});
  EXPECT_EQ(base::LogCaptureTake(), "");
}

}  // namespace
}  // namespace qv::daemon
