// The Guardian daemon in this process with its real parts: guardian.sock served to curl, the
// Core runner with a stand-in Core on a real control socket, the health gate through a real
// SOCKS5 server, the barrier on the filter model, and the reconcile loop on a virtual clock.
#include "guardian/daemon/daemon.h"
#include "guardian/daemon/daemon_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "diag/report/store.h"
#include "guardian/daemon/daemon_testing.h"
#include "guardian/daemon/wiring_internal.h"
#include "guardian/procid/process.h"
#include "guardian/state/store.h"
#include "host/winfw/test_support.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "support/https_collector.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;
namespace api = guardianapi;

std::string FakeCore() {
  return fs::canonical(std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv").string();
}

// A code of 0 means that curl got no HTTP answer, so a comparison with 200 also covers a daemon
// that is not listening yet.
struct Answer {
  int code = 0;
  nlohmann::json body;
};

class DaemonTest : public winfw::testing::MachineTest {
 protected:
  // A Core whose parent has gone is handed to this process instead of init, so that the waitpid
  // loop in TearDown can reap it.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    // The skip comes before the base class's SetUp, and TearDown returns early on the same
    // condition, so the two stay paired.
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
    (void)Stop();
    // Stopping the Guardian leaves its Core running, so the Cores have to be killed one by one
    // here or they would be found by the next test's scan.
    if (auto cores = procid::ScanRunningCores("daemon test"); cores.ok())
      for (const auto& c : *cores) kill(c.PID, SIGKILL);
    // Reaps the children that have already exited and does not block for one that is still on its
    // way out.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MachineTest::TearDown();
  }

  // config.yaml for the Guardian that is also the stand-in Core's settings.
  void WriteConfig(const std::string& core, const std::string& yaml = "mode: host\n") {
    // Opening the stream truncates the file, so each call replaces the whole config:
    // WriteConfig("") takes back an earlier start_failure.
    std::ofstream out(cfg_);
    out << "# runtime_file=" << platform::ProgramDataDir() << "/runtime.json\n";
    out << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n";
    std::istringstream lines(core);
    // The Core's settings are written as YAML comments, which the Guardian's parser passes over:
    // "start_failure=tunnel_unreachable" becomes "# start_failure=tunnel_unreachable".
    for (std::string l; std::getline(lines, l);) out << "# " << l << "\n";
    out << yaml;
  }

  // Starts a Guardian on the current config and returns when it answers, or fails the test if
  // RunDaemon ended first. It can be called again in the same test after Stop, which is how a
  // following Guardian is played.
  void Start(std::function<void(DaemonTestHooks&)> more = nullptr) {
    auto hooks = std::make_shared<DaemonTestHooks>();
    // The caller's changes go in before the fixed settings below, so a test can add hooks of its
    // own but cannot replace the Core, the probe address, the clocks or the interfaces.
    if (more) more(*hooks);
    hooks->CoreExecutable = FakeCore();
    hooks->HealthProbeAddr = "127.0.0.1:" + std::to_string(echo_.tcp_port());
    hooks->HealthClock = std::make_shared<timing::VirtualClock>(5ms);
    hooks->ReconcileClock = std::make_shared<timing::VirtualClock>(20ms);
    // With no interfaces to listen on, router mode opens no LAN port on the test machine.
    hooks->LANIfaceAddrs = [] { return std::vector<gateway::IfaceCIDR>{}; };
    DaemonOptions o = PlatformDaemonOptions(cfg_);
    o.TestHooks = hooks;
    auto [ctx, cancel] = base::WithCancel({});
    cancel_ = cancel;
    // Must be reset before the thread starts: after an earlier run it is still true, and the wait
    // below would take the new daemon for one that has ended.
    done_ = false;
    thread_ = std::thread([this, o, ctx = ctx] {
      // The result is stored before done_ is set, so whoever sees done_ as true can read result_
      // without a lock.
      result_ = RunDaemon(ctx, o);
      done_ = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done_ || Curl("GET", "/v1/status").code == 200; })) << result_.Message();
    ASSERT_FALSE(done_) << result_.Message();
  }
  // Returns what RunDaemon returned, with an empty error for an orderly end. A second call finds
  // nothing to cancel or join and gives the same result, so TearDown can call it after a test
  // already has.
  base::Error Stop() {
    if (cancel_) cancel_({});
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
    return result_;
  }

  // One request over the Guardian's socket. The -w option makes curl add the status code on a line
  // of its own after the body, so the output reads like {"desired":"on"}, a newline, then 200.
  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {
        "/usr/bin/curl",      "-s", "-m", "70", "-X", method, "-w", "\n%{http_code}", "--unix-socket", sock_,
        "http://local" + path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    auto r = testing::RunProgram(argv);
    Answer a;
    // The last newline is the one from -w, so a body with newlines of its own is still split in
    // the right place.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.code = std::atoi(r.out.c_str() + nl + 1);
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // ending the test with a parse error.
    a.body = nlohmann::json::parse(r.out.substr(0, nl), nullptr, false);
    return a;
  }
  nlohmann::json Status() { return Curl("GET", "/v1/status").body; }

  // Looks at the filters themselves rather than at the daemon's status, so a test can compare what
  // the daemon reports with what is installed.
  bool BarrierPresent() { return !FloorFilters(winfw::kBarrierKeys).empty(); }
  // Polls every 20 ms on the steady clock. The condition is tried once more after the limit, so
  // one that came true during the last sleep still counts.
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
  // Kept so that the Core can be killed behind the Guardian's back, which is an unexpected exit
  // and not a requested stop.
  int pid = s["core_pid"].get<int>();

  // The Core dies while its restart cannot succeed: the host stays blocked behind the
  // barrier; once a start can succeed again, the reconcile loop brings the Core back.
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n");
  kill(pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    // One status answer is used for both fields, so that they belong to the same moment.
    auto now = Status();
    return BarrierPresent() && now["protection_state"] == "blocked" && now.contains("last_error");
  })) << Status().dump();
  WriteConfig("");
  ASSERT_TRUE(WaitFor([&] { return Status()["protection_state"] == "protected"; })) << Status().dump();
  EXPECT_FALSE(BarrierPresent());
  std::string log = base::LogCaptureTake();
  // The later searches start from this position, so they check the order as well as the presence:
  // first the exit, then the failed restart and the successful start.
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
  // Down has to end the Core process too, not only report the protection as off.
  EXPECT_TRUE(procid::ScanRunningCores("test")->empty());
}

TEST_F(DaemonTest, AFailedStartKeepsTheHostBlocked) {
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n");
  Start();
  auto up = Curl("POST", "/v1/up");
  // The caller gets the failure in the answer to its own request, and the status keeps the same
  // code for those who ask later.
  EXPECT_EQ(up.code, 500);
  EXPECT_EQ(up.body["code"], "core_tunnel_unreachable") << up.body.dump();
  EXPECT_TRUE(WaitFor([&] {
    auto s = Status();
    return s["last_error"] == "core_tunnel_unreachable" && s["protection_state"] == "blocked";
  })) << Status().dump();
  EXPECT_TRUE(BarrierPresent());
}

TEST_F(DaemonTest, AFailedStartIsReportedWithItsAfterPictureAndNothingLeavesWhileBlocked) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/qv-daemon-ca-XXXXXX";
  std::string caDir = mkdtemp(tmpl);
  auto ca = testing::MakeTestCA(caDir);
  ASSERT_FALSE(ca.CAFile.empty());
  testing::HTTPSCollector collector(ca);
  ASSERT_TRUE(collector.Ok());
  std::string yaml = "mode: host\nreports_endpoint: " + collector.URL() + "\n";
  WriteConfig("start_failure=tunnel_unreachable\nfailure_delay_ms=300\n", yaml);
  // The after picture is held until the answer to the up says the failed start's handling
  // is over (the Core stopped, the host blocked, the attention report written), however long
  // that takes on a busy machine. A failure before then drops the promise, which lets it go.
  std::promise<void> handled;
  // The hook is stored in a std::function, which needs a copyable callable, and it may wait more
  // than once; a shared_future allows both where a plain future does not.
  std::shared_future<void> over = handled.get_future().share();
  Start([&](DaemonTestHooks& h) {
    h.ReportsCAFile = ca.CAFile;
    h.ReportAfterDelay = 300ms;
    // The limit lets the daemon go on even if the promise is neither fulfilled nor dropped.
    h.BeforeReportAfterPicture = [over] { over.wait_for(120s); };
  });
  EXPECT_EQ(Curl("POST", "/v1/up").code, 500);
  // The up has been answered, so the picture taken from here on shows the blocked state that the
  // handling left.
  handled.set_value();
  report::Store store(report::DefaultDir());
  std::vector<report::Entry> corestart;
  ASSERT_TRUE(WaitFor([&] {
    // Each poll lists the store afresh; without the clear, the entries of earlier polls would pile
    // up.
    corestart.clear();
    for (auto& e : store.List().value_or({}))
      if (e.Name.find("-corestart_tunnel_unreachable") != std::string::npos) corestart.push_back(e);
    // Finding the file is not enough. The wait goes on until the after picture is in it, because
    // the checks below read that part.
    return !corestart.empty() &&
           testing::Slurp(corestart[0].Path).find("\"protection_after\"") != std::string::npos;
  }, 90000ms)) << "reports: "
      << store.List().value_or({}).size();
  struct stat st {};
  ASSERT_EQ(stat(corestart[0].Path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner alone may
  // read the report, and below, enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(report::DefaultDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = testing::Slurp(corestart[0].Path);
  EXPECT_NE(text.find("\"signature\": \"corestart:tunnel_unreachable\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"protection_after\": \"blocked\""), std::string::npos) << text;
  // Checked last, when the report is complete and an endpoint is configured, so an upload has had
  // its occasion by now.
  EXPECT_TRUE(collector.Requests().empty()) << "nothing leaves while unprotected";
  fs::remove_all(caDir);
}

TEST_F(DaemonTest, TheNextGuardianAdoptsTheCoreAndAccountsForALeftoverBarrier) {
  Start();
  ASSERT_EQ(Curl("POST", "/v1/up").code, 200);
  int pid = Status()["core_pid"].get<int>();
  // An error that converts to false is success, so this asserts an orderly shutdown.
  ASSERT_FALSE(Stop());
  EXPECT_FALSE(fs::exists(sock_));
  ASSERT_TRUE(procid::InspectWindowsProcess(pid, false).ok()) << "a Guardian shutdown left the Core running";

  // A Guardian that died holding its barrier leaves the floor behind.
  ASSERT_FALSE(winfw::InstallBarrier({}));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Status()["protection_state"] == "protected"; })) << Status().dump();
  // The same pid shows that the running Core was taken over; a restarted one would also be
  // protected, but under another pid.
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
  ASSERT_FALSE(store.EnsureDirectories());
  // The choice is on disk before the Guardian starts, so its start-up finds protection off
  // together with a Core that it did not launch.
  ASSERT_FALSE(store.SaveDesired("off"));
  const std::string fake = FakeCore();
  pid_t core = fork();
  if (core == 0) {
    execl(fake.c_str(), fake.c_str(), "run", "-c", cfg_.c_str(), nullptr);
    // Reached only when the exec fails. _exit ends the child without running the exit handlers and
    // destructors it copied from the test process.
    _exit(127);
  }
  // Until the exec is done the child is still a copy of the test program, so the Guardian must not
  // start before the scan recognises a Core.
  ASSERT_TRUE(WaitFor([&] { return procid::ScanRunningCores("test")->size() == 1; }));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Status()["last_error"] == "core_still_running"; })) << Status().dump();
  EXPECT_EQ(Status()["desired"], "off");
  EXPECT_EQ(kill(core, 0), 0);
  kill(core, SIGKILL);
  // The Core is this process's own child here, so it is reaped by its pid.
  waitpid(core, nullptr, 0);
}

TEST_F(DaemonTest, UntilARecoverySucceedsStateChangesAreRefused) {
  state::Store store(state::DefaultPaths());
  ASSERT_FALSE(store.EnsureDirectories());
  // A desired state that cannot be parsed makes start-up recovery fail each time it is tried,
  // until the file is replaced further down.
  std::ofstream(state::DefaultPaths().Desired) << "{not json";
  base::LogCaptureStart();
  // Start passes although recovery is failing, because the status is served meanwhile; only the
  // changes of state are refused.
  Start();
  auto up = Curl("POST", "/v1/up");
  EXPECT_EQ(up.code, 500) << up.body.dump();
  EXPECT_EQ(up.body["code"], "recovery_incomplete") << up.body.dump();
  EXPECT_EQ(Curl("GET", "/v1/status").code, 200);
  // Retried on its schedule (0.1, 0.2, 0.4 s ...), logged once while the error stays the same.
  std::this_thread::sleep_for(1000ms);
  std::string log = base::LogCaptureTake();
  // The space after the number keeps "attempt=1" from also matching attempt 10 or later.
  size_t first = log.find("guardian_startup_recovery_failed attempt=1 ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("guardian_startup_recovery_failed", first + 1), std::string::npos) << log;
  base::LogCaptureStart();
  // Repairs the file under the running Guardian. Its next scheduled attempt succeeds without a
  // restart, and the down below is repeated until that has happened.
  ASSERT_FALSE(store.SaveDesired("off"));
  ASSERT_TRUE(WaitFor([&] { return Curl("POST", "/v1/down").code == 200; }));
  log = base::LogCaptureTake();
  // The number of failures depends on how long the test took, so only the text before it is
  // compared.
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
  // The same request as above, so the different answer comes from the mode alone.
  EXPECT_EQ(Curl("POST", "/v1/router/pair", R"({"role":"manager"})").code, 501);
}

TEST_F(DaemonTest, PathRecoveryAndTheSettingsRestartRunThroughTheManager) {
  // A physical default route for the barrier of the restart.
  auto machine = platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"addresses":["10.97.0.2/24"]}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.97.0.1","interface":"Ethernet"}]})");
  ASSERT_TRUE(machine.ok()) << machine.error().Message();
  // Seeded before the Guardian starts, so that the route is there when the settings restart puts
  // up its barrier.
  ASSERT_FALSE(platform::iphlp::Seed(*machine));
  Start();
  // Protection off: a recovery is not wanted. Asked while startup recovery still holds the
  // fence, it waits and is then resolved without running.
  auto off = Curl("POST", "/v1/recoveries", R"({"reason":"manual"})");
  ASSERT_EQ(off.code, 202) << off.body.dump();
  EXPECT_TRUE(off.body["state"] == "ignored" || off.body["state"] == "accepted") << off.body.dump();
  ASSERT_TRUE(WaitFor([&] { return Curl("GET", "/v1/recoveries/current").body["state"] == "ignored"; }));
  EXPECT_EQ(Curl("GET", "/v1/recoveries/current").body["stage"], "off");
  // No Core: the change waits for the next start.
  auto saved = Curl("POST", "/v1/settings", R"({"action":"set_udp_mode","udp_mode":"block"})");
  ASSERT_EQ(saved.code, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["applied"], "next_start");

  ASSERT_EQ(Curl("POST", "/v1/up").code, 200);
  // Compared after the settings change: a new pid is the proof that the Core was really restarted.
  int pid = Status()["core_pid"].get<int>();
  // Protected: the Core restarts behind the barrier and is protected again.
  auto now = Curl("POST", "/v1/settings", R"({"action":"set_udp_mode","udp_mode":"proxy"})");
  ASSERT_EQ(now.code, 200) << now.body.dump();
  EXPECT_EQ(now.body["applied"], "now");
  // (The published status is cached for a few seconds.)
  EXPECT_TRUE(WaitFor([&] {
    auto s = Status();
    // The state alone would also match the moment before the restart, so the pid has to differ in
    // the same answer.
    return s["protection_state"] == "protected" && s["core_pid"] != pid;
  })) << Status().dump();
  EXPECT_FALSE(BarrierPresent());

  // This Core cannot rebind its path: the recovery fails with the Core's refusal.
  auto asked = Curl("POST", "/v1/recoveries", R"({"reason":"manual"})");
  ASSERT_EQ(asked.code, 202) << asked.body.dump();
  // The ignored request above took the first number, so ids are given to requests that never run
  // as well, and the settings restart has used none.
  EXPECT_EQ(asked.body["recovery_id"], "recovery-2");
  ASSERT_TRUE(WaitFor([&] { return Curl("GET", "/v1/recoveries/current").body["state"] == "failed"; }));
  auto failed = Curl("GET", "/v1/recoveries/current").body;
  EXPECT_EQ(failed["last_error_code"], "recovery_failed") << failed.dump();
  // The status follows the recovery's own endpoint with a delay, so it is waited for instead of
  // read once.
  EXPECT_TRUE(WaitFor([&] { return Status()["recovery"]["state"] == "failed"; })) << Status().dump();
  // A successful down retires the finished result.
  ASSERT_EQ(Curl("POST", "/v1/down").code, 200);
  EXPECT_EQ(Curl("GET", "/v1/recoveries/current").body["state"], "idle");
}

// The barrier's and the adoption's views of config.yaml, read afresh at each call.
TEST(ConfiguredSources, TheServersAndTheTransportOfTheFileAsItIsNow) {
  char dir[] = "/tmp/qv-configured-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/config.yaml";
  // Both functions are made once, before the file exists, and used for all the cases. A result
  // kept from an earlier call would show up as a wrong answer in the next case.
  auto bypass = configuredServerBypassFor(path);
  auto transport = configuredTransportFor(path);
  struct Case {
    const char* yaml;  // nullptr: no file
    std::vector<std::string> servers;
    bool transportOK;
    const char* host;
  } cases[] = {
      {nullptr, {}, false, ""},
      {"server: [\n", {}, false, ""},
      {"mode: host\n", {}, false, ""},
      {"server: \"ss://aes-128-gcm:pw@198.51.100.20:8388\"\n", {"198.51.100.20/32"}, true, "198.51.100.20"},
      // A name that cannot be resolved leaves no server to let through.
      {"server: \"ss://aes-128-gcm:pw@no-such-host.invalid:8388\"\n", {}, true, "no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml ? c.yaml : "(no file)");
    // Removed first so that the case without a file does not see the file of an earlier run of the
    // loop.
    fs::remove(path);
    if (c.yaml) std::ofstream(path) << c.yaml;
    auto [servers, ok] = bypass(base::Context::Background());
    // The flag is true exactly when there is at least one server: an unresolvable name gives an
    // empty list and false, while the transport below is still found, since it needs only the name
    // as written.
    EXPECT_EQ(ok, !c.servers.empty());
    EXPECT_EQ(servers, c.servers);
    auto [t, tok] = transport();
    EXPECT_EQ(tok, c.transportOK);
    if (tok) {
      EXPECT_EQ(t.Host, c.host);
      EXPECT_EQ(t.PrimaryDigest.size(), 32u);
      EXPECT_EQ(t.Digest, t.PrimaryDigest);  // no UDP transport of its own
    }
  }
  fs::remove_all(dir);
}

TEST(CoreRuntimeSection, RulesWarningsAndRuntimeStateFromTheReport) {
  // Two user sources of one kind fold into one entry; other sources and address rules are
  // left out; the history adds totals and its own rules after the current ones.
  const std::string report = R"({"active":0,"proxy":4,"direct":9,"blocked":0,"udp_blocked":0,
    "direct_failed":0,"proxy_failed":0,
    "rules":[{"source":"user_proxy","rule":"example.com","attempts":3,"failures":0},
             {"source":"user_proxy_ip","rule":"example.com","attempts":2,"failures":0},
             {"source":"user_direct","rule":"bank.cn","attempts":10,"failures":6},
             {"source":"geosite","rule":"cn","attempts":50,"failures":40},
             {"source":"user_direct_ip","attempts":8,"failures":8}],
    "bytes_up":10,"bytes_down":20,
    "rule_history":{"rules":[{"source":"user_proxy","rule":"example.com","attempts":7,"failures":0},
                             {"source":"user_direct","rule":"old.cn","attempts":4,"failures":0}],
                    "uptime_seconds":1,"decisions":2,"overflowed":false,"updated_at":"2026-01-01T00:00:00Z"},
    "server":"203.0.113.7","socks_addr":"127.0.0.1:1080","tunnel_healthy":true,"latency_ms":42,
    "peak_at":"0001-01-01T00:00:00Z","restarts":0,"udp_mode":"proxy","transport":"ss",
    "warnings":[{"name":"connections_bypassing_qv","severity":"warn","detail":"d",
                 "app_details":[{"name":"app.exe","connections":2,"uid":1000}]},
                {"name":"connections_bypassing_qv","severity":"warn","detail":"d","apps":["a.exe","b.exe"]},
                {"name":"connections_settling_outside_qv","severity":"warn","detail":"d","count":3}]})";
  coreapi::RuntimeState rt;
  rt.RoutesInstalled = true;
  rt.DNSListening = true;
  api::CoreRuntime c = coreRuntimeFrom(report, rt);
  EXPECT_TRUE(c.Reachable);
  EXPECT_TRUE(c.TunnelHealthy);
  EXPECT_EQ(c.ProxyConns, 4);
  EXPECT_EQ(c.DirectConns, 9);
  EXPECT_EQ(c.LatencyMS, 42);
  // Five entries give three hits: the two example.com rules fold into one, bank.cn stays, geosite
  // and the address rule without a name drop out, and old.cn comes from the history.
  ASSERT_EQ(c.RuleHits.size(), 3u);
  auto hit = [&](size_t i) { return c.RuleHits[i].Kind + " " + c.RuleHits[i].Rule; };
  EXPECT_EQ(hit(0), "proxy example.com");
  // The sum of both sources, 3 + 2.
  EXPECT_EQ(c.RuleHits[0].Attempts, 5);
  // The total is the history's own figure and is not added to the 5 current attempts.
  EXPECT_EQ(c.RuleHits[0].Total, 7);
  EXPECT_EQ(hit(1), "direct bank.cn");
  // bank.cn is missing from the history, so its total is 0 although it has 10 attempts now.
  EXPECT_EQ(c.RuleHits[1].Total, 0);
  EXPECT_EQ(hit(2), "direct old.cn");
  // The reverse case: known from the history alone, so no current attempts but a total of 4.
  EXPECT_EQ(c.RuleHits[2].Attempts, 0);
  EXPECT_EQ(c.RuleHits[2].Total, 4);
  EXPECT_TRUE(c.RuleHistoryUsable);
  // bank.cn fails 6 times in 10. The geosite rule, with 40 in 50, and the nameless address rule,
  // with 8 in 8, are not listed although they fail more often.
  ASSERT_EQ(c.FailingRules.size(), 1u);
  EXPECT_EQ(c.FailingRules[0].Kind, "direct");
  EXPECT_EQ(c.FailingRules[0].Rule, "bank.cn");
  EXPECT_EQ(c.FailingRules[0].Failures, 6);
  // Two warnings share one name and both are used: the second gives the plain names here, the
  // first gives the details below.
  EXPECT_EQ(c.BypassingApps, (std::vector<std::string>{"a.exe", "b.exe"}));
  ASSERT_EQ(c.BypassingAppDetails.size(), 1u);
  EXPECT_EQ(c.BypassingAppDetails[0].Name, "app.exe");
  EXPECT_EQ(c.BypassingAppDetails[0].UID, std::optional<int64_t>(1000));
  EXPECT_EQ(c.SettlingConnections, 3);
  EXPECT_TRUE(c.RoutesInstalled);
  EXPECT_TRUE(c.DNSListening);

  // A history that overflowed (or was skipped) gives no totals; a runtime state that could
  // not be had leaves its fields empty while the report's stay.
  std::string overflowed = report;
  // The 18 characters are the length of "overflowed":false with its quotes, so exactly that pair
  // is exchanged.
  overflowed.replace(overflowed.find("\"overflowed\":false"), 18, "\"overflowed\":true");
  c = coreRuntimeFrom(overflowed, base::New("no runtime"));
  EXPECT_FALSE(c.RuleHistoryUsable);
  // old.cn came from the history alone, so it goes together with the totals.
  ASSERT_EQ(c.RuleHits.size(), 2u);
  EXPECT_EQ(c.RuleHits[0].Total, 0);
  EXPECT_FALSE(c.RoutesInstalled);
  EXPECT_EQ(c.DNSUpstream, "");
  EXPECT_EQ(c.ProxyConns, 4);
}

TEST(StaleSocket, OnlyAProvablyDeadSocketOfAdministratorsIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for socket owners";
  testing::TempRoot tmp;
  std::string path = tmp.path + "/guardian.sock";
  // Binds a socket file and returns its descriptor. Closing the descriptor leaves the file behind,
  // which is the state of a socket whose owner has died.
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
  // The file is still there after the close, and connecting to it is refused, which is the one
  // answer taken as proof.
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
    // The error is plain text without an errno, so it cannot be taken for a refusal.
    return base::Errorf("dial unix %s: i/o timeout", p);
  };
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, slow).Message(),
            "cannot prove Guardian socket " + path + " is stale: dial unix " + path + ": i/o timeout");
  // Replaced between the two looks.
  auto swap = [&](const std::string& p, base::Duration d) {
    // The real refusal comes first, so the dial step passes and only the second look at the file
    // can stop the removal.
    Error refused = DialUnixSocket(p, d);
    ::close(bindAt(false, p + ".new"));
    ::rename((p + ".new").c_str(), p.c_str());
    return refused;
  };
  EXPECT_EQ(removeStaleSocketWithDial(path, 0, swap).Message(),
            "Guardian socket " + path + " changed during stale check");
  // Owned by an ordinary user.
  ASSERT_EQ(::lchown(path.c_str(), 1000, 1000), 0);
  // The file belongs to 1000 but the message says 65534: the check goes by the owner that
  // hooks::FileOwnerUID reports, not by the raw number in the file system.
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
  // 1600 ms is below 2.5 s and doubles to 3200; 3200 is not, so 5000 follows and then repeats.
  EXPECT_EQ(waits, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
}

TEST(StartupRecoveryLogTest, EachDistinctFailureOnceThenTheRecovery) {
  base::LogCaptureStart();
  StartupRecoveryLog log;
  log.Observe(base::New("a"));
  log.Observe(base::New("a"));
  log.Observe(base::New("b"));
  // Logged again although "a" was seen before, because a failure is compared with the one just
  // before it and not with all earlier ones.
  log.Observe(base::New("a"));
  log.Observe({});
  std::string out = base::LogCaptureTake();
  EXPECT_NE(out.find("guardian_startup_recovery_failed attempt=1 err=a (retried"), std::string::npos) << out;
  // The repeated "a" is counted without a line of its own, which is why "b" appears as attempt 3.
  EXPECT_EQ(out.find("attempt=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("guardian_startup_recovery_failed attempt=3 err=b (retried"), std::string::npos) << out;
  EXPECT_NE(out.find("guardian_startup_recovery_failed attempt=4 err=a (retried"), std::string::npos) << out;
  EXPECT_NE(out.find("guardian_startup_recovery_recovered after_failures=4"), std::string::npos) << out;

  base::LogCaptureStart();
  StartupRecoveryLog quiet;
  // A first attempt that succeeds has nothing to recover from, so nothing is logged.
  quiet.Observe({});
  EXPECT_EQ(base::LogCaptureTake(), "");
}

}  // namespace
}  // namespace qv::daemon
