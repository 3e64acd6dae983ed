// The tunnel watch of a Guardian (the daemon in this process, its watch on a fast clock)
// over a real `qv run` Core whose transport carries every connection to the current
// server's address, where a SOCKS5 far end runs. Stopping the first far end takes the tunnel
// down; the watch publishes the outage, diagnoses "server_unreachable" once a minute (of its
// clock) has passed, and switches the Core to the second server. Everything runs in a
// namespace of its own: the health target 1.1.1.1 and both servers are its addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "core/localsettings/localsettings.h"
#include "guardian/daemon/daemon.h"
#include "guardian/daemon/daemon_testing.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "support/netns.h"
#include "support/run_program.h"

namespace qv {
namespace {

using namespace nstest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kNs = "qvtw" + std::to_string(getpid());
// The "VPS" side: both servers' addresses and the health target, behind the host's gateway.
const std::string kVps = "qvtv" + std::to_string(getpid());
std::string g_root;

TCPResponder g_probeTarget;

// The watch's clock: twenty times as fast as the wall clock from the start of the test.
std::function<std::chrono::system_clock::time_point()> FastClock() {
  auto t0 = std::chrono::system_clock::now();
  auto s0 = std::chrono::steady_clock::now();
  return [t0, s0] { return t0 + 20 * (std::chrono::steady_clock::now() - s0); };
}

class TunnelWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = platform::ProgramDataDir();
    fs::create_directories(data_);
    fs::create_directories(platform::StateDir());
    cfg_ = data_ + "/config.yaml";
    sock_ = data_ + "/guardian.sock";
    for (const char* ip : {"198.51.100.20", "198.51.100.21"}) {
      auto p = std::make_unique<Program>();
      ASSERT_TRUE(p->Start({"ip", "netns", "exec", kVps, "microsocks", "-i", ip, "-p", "8388"},
                           g_root + "/socks-" + ip + ".out"));
      far_.push_back(std::move(p));
    }
    ASSERT_TRUE(WaitUntil([] { return Connects("198.51.100.20", 8388) && Connects("198.51.100.21", 8388); },
                          5s, 50ms));
    // The far ends run under `ip netns exec`; killing that kills microsocks (it execs).
  }
  void TearDown() override {
    if (cancel_) cancel_({});
    if (daemon_.joinable()) daemon_.join();
    // The Cores of this test, found by their configuration.
    for (pid_t pid : RunningCores(cfg_)) kill(pid, SIGKILL);
    for (auto& p : far_)
      if (p) p->Kill(SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void StartGuardian() {
    auto hooks = std::make_shared<daemon::DaemonTestHooks>();
    hooks->CoreExecutable = QV_EXE;
    hooks->WatchNow = FastClock();
    hooks->WatchInterval = 250ms;
    daemon::DaemonOptions o = daemon::PlatformDaemonOptions(cfg_);
    o.TestHooks = hooks;
    auto [ctx, cancel] = base::WithCancel({});
    cancel_ = cancel;
    daemon_ = std::thread([o, ctx = ctx] { (void)daemon::RunDaemon(ctx, o); });
    ASSERT_TRUE(WaitUntil([&] { return Curl("GET", "/v1/status").is_object(); }, 20s, 50ms));
  }

  nlohmann::json Curl(const std::string& method, const std::string& path) {
    auto r = testing::RunProgram(
        {"/usr/bin/curl", "-s", "-m", "90", "-X", method, "--unix-socket", sock_, "http://local" + path},
        {.timeoutMs = 100000});
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // config.yaml with the servers "first" and "second", protection on with "first" in use.
  // The Core probes its tunnel as users get it (a probe a minute while healthy) or, with
  // steadyProbes, every 5 s: the cases that are about what the watch does once the Core has
  // seen the outage take the quicker road to it, the first case the users' one.
  void UpOnFirst(bool autoSwitch, bool steadyProbes);
  // config.yaml with the one server "home", protection on, then "home" re-added at a new
  // address with the same REALITY identity: the move is recorded, the Core still on the old,
  // which probes its tunnel every 5 s.
  void MoveHomeToANewAddress();

  std::string data_, cfg_, sock_;
  std::vector<std::unique_ptr<Program>> far_;
  std::thread daemon_;
  base::CancelFunc cancel_;
};

// Under the sanitizers the first case takes the steady probing too: waiting for the users'
// probe runs no code there that the default build's run of the case does not.
#if QV_SANITIZED
constexpr bool kUsersProbing = false;
#else
constexpr bool kUsersProbing = true;
#endif

TEST_F(TunnelWatch, AStoppedServerIsDiagnosedAndTheCoreSwitchedToTheNext) {
  UpOnFirst(true, !kUsersProbing);
  far_[0]->Kill(SIGKILL);  // the first server goes silent
  // The Core finds out by its own probes of the tunnel, which slow down while it is healthy.
  nlohmann::json early;
  ASSERT_TRUE(WaitUntil(
      [&] {
        early = Curl("GET", "/v1/status");
        return early.contains("tunnel_down");
      },
      150s, 100ms))
      << early.dump() << "\n"
      << testing::Slurp(data_ + "/qv.log").substr(0, 6000);
  EXPECT_EQ(early["tunnel_down"].value("server", ""), "first") << early.dump();
  EXPECT_FALSE(early["tunnel_down"].value("since", "").empty());
  EXPECT_FALSE(early["tunnel_down"].contains("cause")) << early.dump();  // not before a minute has passed

  nlohmann::json after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        after = Curl("GET", "/v1/status");
        return after.contains("last_auto_switch");
      },
      60s, 200ms))
      << after.dump();
  EXPECT_EQ(after["last_auto_switch"].value("from", ""), "first") << after.dump();
  EXPECT_EQ(after["last_auto_switch"].value("to", ""), "second");
  EXPECT_EQ(after["last_auto_switch"].value("cause", ""), "server_unreachable");
  EXPECT_NE(testing::Slurp(cfg_).find("current: second"), std::string::npos) << testing::Slurp(cfg_);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = Curl("GET", "/v1/status");
        return !s.contains("tunnel_down") && s.contains("core") && s["core"].value("tunnel_healthy", false);
      },
      60s, 200ms))
      << Curl("GET", "/v1/status").dump();
  auto status = Curl("GET", "/v1/status");
  ASSERT_TRUE(status.contains("core") && status["core"].is_object()) << status.dump();
  EXPECT_EQ(status["core"].value("server", ""), "198.51.100.21");
  (void)Curl("POST", "/v1/down");
}

// Something else answers on the server's port: a plain TCP listener, so the tunnel protocol
// above it is what fails.
TEST_F(TunnelWatch, APortThatAnswersPlainTCPIsATunnelFailure) {
  UpOnFirst(false, true);
  far_[0]->Kill(SIGKILL);
  TCPResponder plain;
  ASSERT_TRUE(plain.Start(
      kVps, "198.51.100.20", 8388, [](int, const std::string&) {}, true, 0));
  nlohmann::json s;
  ASSERT_TRUE(WaitUntil(
      [&] {
        s = Curl("GET", "/v1/status");
        return s.contains("tunnel_down") && s["tunnel_down"].contains("cause");
      },
      150s, 200ms))
      << s.dump();
  EXPECT_EQ(s["tunnel_down"].value("cause", ""), "server_tunnel_failed") << s.dump();
  EXPECT_FALSE(s.contains("last_auto_switch"));  // the owner did not allow it
  (void)Curl("POST", "/v1/down");
}

// The current server re-added at a new address (the same REALITY identity): the route
// answers that it moved and that the watch will bring the Core over; once the old address
// is silent for a minute, the watch re-applies the new link and drops its record.
TEST_F(TunnelWatch, AnAddressMoveIsReappliedOnceTheOldAddressIsSilent) {
  MoveHomeToANewAddress();
  if (HasFatalFailure()) return;
  const std::string record = cfg_ + ".server-move.json";
  far_[0]->Kill(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(record); }, 150s, 200ms))
      << Curl("GET", "/v1/status").dump();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = Curl("GET", "/v1/status");
        return s.contains("core") && s["core"].value("server", "") == "198.51.100.21" &&
               s["core"].value("tunnel_healthy", false);
      },
      60s, 200ms))
      << Curl("GET", "/v1/status").dump();
  (void)Curl("POST", "/v1/down");
}

void TunnelWatch::UpOnFirst(bool autoSwitch, bool steadyProbes) {
  std::ofstream(cfg_) << "servers:\n"
                      << "    - name: first\n      link: \"ss://aes-128-gcm:pw@198.51.100.20:8388\"\n"
                      << "    - name: second\n      link: \"ss://aes-128-gcm:pw@198.51.100.21:8388\"\n"
                      << "current: first\n"
                      << "data_dir: " << g_root << "/data\n"
                      << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                      << "global: true\n";
  nlohmann::json settings = nlohmann::json::object();
  if (autoSwitch) settings["servers_auto_switch"] = true;
  if (steadyProbes) settings["tunnel_probe"] = "legacy";
  std::ofstream(localsettings::Path()) << settings.dump();
  StartGuardian();
  auto up = Curl("POST", "/v1/up");
  ASSERT_EQ(up.value("protection_state", ""), "protected") << up.dump() << testing::Slurp(data_ + "/qv.log");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = Curl("GET", "/v1/status");
        return !s.contains("tunnel_down") && s.contains("core") && s["core"].value("tunnel_healthy", false);
      },
      30s, 200ms))
      << Curl("GET", "/v1/status").dump();
}

void TunnelWatch::MoveHomeToANewAddress() {
  const std::string uuid = "11111111-2222-4333-8444-555555555555";
  auto link = [&](const char* host) {
    return "vless://" + uuid + "@" + host + ":8388?security=reality&pbk=PKHOME&sid=01&sni=www.example.com";
  };
  std::ofstream(cfg_) << "servers:\n"
                      << "    - name: home\n      link: \"" << link("198.51.100.20") << "\"\n"
                      << "current: home\n"
                      << "data_dir: " << g_root << "/data\n"
                      << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                      << "global: true\n";
  std::ofstream(localsettings::Path()) << R"({"tunnel_probe":"legacy"})";
  StartGuardian();
  ASSERT_EQ(Curl("POST", "/v1/up").value("protection_state", ""), "protected");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = Curl("GET", "/v1/status");
        return !s.contains("tunnel_down") && s.contains("core") && s["core"].value("tunnel_healthy", false);
      },
      30s, 200ms));
  auto r = testing::RunProgram(
      {"/usr/bin/curl", "-s", "-m", "30", "-X", "POST", "--unix-socket", sock_, "http://local/v1/servers",
       "--data", nlohmann::json{{"action", "add"}, {"name", ""}, {"link", link("198.51.100.21")}}.dump()});
  auto moved = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(moved.is_object()) << r.out;
  EXPECT_EQ(moved.value("moved", false), true) << r.out;
  EXPECT_EQ(moved.value("move_recovery", false), true) << r.out;
  const std::string record = cfg_ + ".server-move.json";
  ASSERT_TRUE(fs::exists(record));
  auto status = Curl("GET", "/v1/status");
  ASSERT_TRUE(status.contains("core") && status["core"].is_object()) << status.dump();
  EXPECT_EQ(status["core"].value("server", ""), "198.51.100.20");  // the Core still runs the old one
}

// A Guardian restarted while the move is pending adopts the Core that still runs the old
// address instead of restarting it as stale, and its own watch carries the move out.
TEST_F(TunnelWatch, AGuardianRestartedWhileAMoveIsPendingPicksItUp) {
  MoveHomeToANewAddress();
  if (HasFatalFailure()) return;
  const std::string record = cfg_ + ".server-move.json";
  const int pid = Curl("GET", "/v1/status").value("core_pid", 0);
  ASSERT_GT(pid, 0);
  cancel_({});
  daemon_.join();
  ASSERT_EQ(kill(pid, 0), 0) << "the Core went with its Guardian";
  StartGuardian();
  nlohmann::json s;
  ASSERT_TRUE(WaitUntil(
      [&] {
        s = Curl("GET", "/v1/status");
        return s.value("protection_state", "") == "protected";
      },
      30s, 200ms))
      << s.dump();
  EXPECT_EQ(s.value("core_pid", 0), pid) << s.dump();
  EXPECT_EQ(s["core"].value("server", ""), "198.51.100.20") << s.dump();
  EXPECT_TRUE(fs::exists(record));

  far_[0]->Kill(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(record); }, 150s, 200ms))
      << Curl("GET", "/v1/status").dump();
  ASSERT_TRUE(WaitUntil(
      [&] {
        s = Curl("GET", "/v1/status");
        return s.contains("core") && s["core"].value("server", "") == "198.51.100.21" &&
               s["core"].value("tunnel_healthy", false);
      },
      60s, 200ms))
      << s.dump();
  (void)Curl("POST", "/v1/down");
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  ::testing::InitGoogleTest(&argc, argv);
  if (std::string why = nstest::CannotRunWith(true, {"/usr/bin/microsocks"}); !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if (!nstest::AddNamespaces({kNs, kVps}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  const std::string n = "ip -n " + kNs + " ", v = "ip -n " + kVps + " ";
  bool up =
      nstest::JoinByVeth({kNs, "Ethernet", {"10.98.0.2/24"}}, {kVps, "eth0", {"10.98.0.1/24"}}) &&
      Sh(v + "addr add 1.1.1.1/32 dev lo && " + v + "addr add 198.51.100.20/32 dev lo && " + v +
         "addr add 198.51.100.21/32 dev lo && " + n + "route add default via 10.98.0.1 dev Ethernet") == 0;
  int rc = 1;
  g_root = nstest::MakePlatformRoot("qv-tunnel-watch", false);
  setenv("FAKE_FORWARD", "1", 1);
  unsetenv("QV_STATUS_SOCKET");
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!up || !EnterNetns(kNs)) {
    std::printf("cannot make the namespace\n");
  } else {
    auto m = platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"metric_v6":0,
       "addresses":["10.98.0.2/24"],"dns":["10.98.0.1"]}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.98.0.1","interface":"Ethernet"},
               {"prefix":"10.98.0.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})");
    if (!m.ok() || platform::iphlp::Seed(*m)) {
      std::printf("cannot seed the machine model\n");
    } else if (!g_probeTarget.Start(kVps, "1.1.1.1", 443, EchoUntilStopped(g_probeTarget), true, 0)) {
      std::printf("cannot listen on 1.1.1.1:443\n");
    } else {
      rc = RUN_ALL_TESTS();
    }
  }
  g_probeTarget.Stop();
  EnterNetns("");
  for (const auto& ns : {kNs, kVps})
    Sh("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done");
  nstest::DeleteNamespaces({kNs, kVps});
  fs::remove_all(g_root);
  return rc;
}
