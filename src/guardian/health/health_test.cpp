/*
 * Tests the health gate on two levels. The first test feeds altered copies of one good state
 * straight to the validators and compares the exact messages. The fixture tests run Wait against a
 * spawned fake Core, or none, with a local echo server as the probe's target. Tests that must use
 * up the 20 s budget put a VirtualClock in the checker, while the caller-deadline test keeps the
 * real clock.
 */
#include "guardian/health/health.h"
#include "guardian/health/health_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/testpeers.h"

// POSIX leaves this declaration to the program; StartCore passes it on so that the fake Core
// inherits the test's environment.
extern char** environ;

namespace qv::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The baseline that passes every check against version v0.5.22 and PID 42. UDPRequired and
// UDPReady keep their defaults, so a case that sets only UDPRequired fails.
RuntimeState Healthy() {
  RuntimeState s;
  s.Version = "v0.5.22";
  s.PID = 42;
  s.TunName = "qv-tun";
  s.SocksAddr = "127.0.0.1:1080";
  s.ServerBypass = {"203.0.113.7/32"};
  s.TunnelHealthy = true;
  s.DNSListening = true;
  s.RoutesInstalled = true;
  return s;
}

// Each case breaks one fact, or two where it shows which check comes first: with both the TUN name
// and the routes gone, the name is reported.
TEST(HealthGate, RuntimeStateChecksInOrder) {
  HealthTarget target{"v0.5.22", 42, 0s, false};
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. The last argument is
    // the dnsInsideTUN flag.
    void (*change)(RuntimeState&, HealthTarget&, bool&);
    const char* want;  // "" passes
  } cases[] = {
      {[](RuntimeState&, HealthTarget&, bool&) {}, ""},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.Version = "v0.5.21"; },
       "core version \"v0.5.21\" does not match expected \"v0.5.22\""},
      {[](RuntimeState& s, HealthTarget& t, bool&) { s.Version = "v9", t.AnyVersion = true; }, ""},
      {[](RuntimeState& s, HealthTarget& t, bool&) { s.PID = 0, t.AnyVersion = true; },
       "core PID 0 does not match expected 42"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.TunnelHealthy = false; }, "core tunnel is not healthy"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.DNSListening = false; },
       "core DNS listener is not ready"},
      {[](RuntimeState& s, HealthTarget&, bool& inside) { s.DNSListening = false, inside = true; }, ""},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.TunName = "", s.RoutesInstalled = false; },
       "core TUN name is missing"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.RoutesInstalled = false; },
       "core routes are not installed"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.UDPRequired = true; },
       "required UDP transport is not ready"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.UDPReady = false; }, ""},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.ServerBypass = {}; }, "core server bypass is missing"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.ServerBypass = {"203.0.113.0/24"}; },
       "core server bypass \"203.0.113.0/24\" is not an exact IPv4 /32"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.ServerBypass = {"203.0.113.7"}; },
       "core server bypass \"203.0.113.7\" is not an exact IPv4 /32"},
      {[](RuntimeState& s, HealthTarget&, bool&) {
         // The first entry is valid, so this shows that the check goes on past it to the IPv6 one.
         s.ServerBypass = {"203.0.113.7/32", "2001:db8::1/128"};
       },
       "core server bypass \"2001:db8::1/128\" is not an exact IPv4 /32"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.ServerBypass = {"::ffff:203.0.113.7/128"}; },
       "core server bypass \"::ffff:203.0.113.7/128\" is not an exact IPv4 /32"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.SocksAddr = "localhost:1080"; },
       "core SOCKS address \"localhost:1080\" is not loopback"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.SocksAddr = "192.0.2.1:1080"; },
       "core SOCKS address \"192.0.2.1:1080\" is not loopback"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.SocksAddr = "127.0.0.1"; },
       "core SOCKS address \"127.0.0.1\" is invalid"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.SocksAddr = "127.0.0.1:"; },
       "core SOCKS address \"127.0.0.1:\" is invalid"},
      {[](RuntimeState& s, HealthTarget&, bool&) { s.SocksAddr = "[::1]:1080"; }, ""},
  };
  for (const auto& c : cases) {
    // State, target and flag are made afresh for each case, so one change cannot leak into the
    // next.
    RuntimeState s = Healthy();
    HealthTarget t = target;
    bool inside = false;
    c.change(s, t, inside);
    // A passing case yields an error with an empty message, which is why "" stands for success.
    EXPECT_EQ(validateRuntimeState(t, inside, s).Message(), c.want);
  }
  // Both families must come back in a form that can be dialled, the IPv6 one with its brackets.
  EXPECT_EQ(*loopbackSOCKSAddr("127.0.0.1:1080"), "127.0.0.1:1080");
  EXPECT_EQ(*loopbackSOCKSAddr("[::1]:1080"), "[::1]:1080");
}

// A Core on a real control socket with a real SOCKS5 port in front of a real peer.
class HealthGateWithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and tests out of each other's sockets
    // and files.
    dir_ = fs::temp_directory_path() / ("qv-health-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    sock_ = dir_ / "qv.sock";
  }
  void TearDown() override {
    // The guard matters: kill with pid 0 would signal the test's own process group. waitpid then
    // reaps the child, so the Core has gone before its folder is removed.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // Writes the runtime answer and the config before the spawn, so the fake Core finds both when it
  // starts. It does not wait for the socket; Wait's polling covers the start-up time.
  void StartCore(const std::string& runtimeJSON) {
    std::ofstream(dir_ / "runtime.json") << runtimeJSON;
    // The path is turned into a string because streaming a filesystem path would put quotes around
    // it.
    std::ofstream(dir_ / "cfg") << "socket=" << sock_ << "\nruntime_file=" << (dir_ / "runtime.json").string()
                                << "\n";
    // QV_BINARY_DIR must be set, as a null pointer cannot become a std::string.
    std::string exe = std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv";
    std::vector<std::string> args = {exe, "run", "-c", dir_ / "cfg", "--start-failure-file", dir_ / "f.json"};
    std::vector<char*> argv;
    // argv only points into args, so args must stay alive and unchanged until the spawn; the null
    // pushed after the loop ends the list as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // Only the socket and the probe target are replaced; the clock, fetch and probe stay real unless
  // a test sets them.
  HealthChecker Checker() {
    HealthChecker h;
    h.SockPath = sock_;
    h.ProbeAddr = "127.0.0.1:" + std::to_string(echo_.tcp_port());
    return h;
  }

  fs::path dir_;
  std::string sock_;
  // 0 means no Core is running; TearDown and the tests rely on that.
  pid_t pid_ = 0;
  testpeers::EchoServer echo_;
};

// The runtime JSON names only the SOCKS address, so the rest of a healthy state comes from the
// fake Core. The probe really passes through the proxy to the echo server.
TEST_F(HealthGateWithCore, AHealthyCorePassesThroughItsSOCKSPort) {
  auto socks = testpeers::StartMicrosocks();
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  StartCore(R"({"socks_addr":")" + (*socks)->Addr() + R"("})");
  auto r = Checker().Wait({}, HealthTarget{"v0.5.22", pid_, 0s, false});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.State.PID, pid_);
  EXPECT_EQ(r.State.SocksAddr, (*socks)->Addr());
}

// Covers a failure at each stage: validation, probe and fetch. Port 1 passes validation, which
// only wants a loopback host and some port, so that case fails in the probe.
TEST_F(HealthGateWithCore, FailuresAfterTheBudgetCarryTheLastRealFailure) {
  struct Case {
    std::string runtime;  // empty: no Core at all
    // Searched for anywhere after the timeout prefix, so it need not end the message.
    std::string wantSuffix;
    bool stateKept;
  } cases[] = {
      {R"({"tunnel_healthy":false})", "core tunnel is not healthy", true},
      {R"({"socks_addr":"127.0.0.1:1"})", "probe Core transport through loopback SOCKS: ", true},
      {"", "dial unix ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    if (!c.runtime.empty()) StartCore(c.runtime);
    auto clock = std::make_shared<timing::VirtualClock>(5ms);
    HealthChecker h = Checker();
    h.Clock = clock;
    auto r = h.Wait({}, HealthTarget{"v0.5.22", pid_, 0s, false});
    ASSERT_TRUE(r.Err);
    const std::string prefix = "core health check timed out after 20s: ";
    EXPECT_EQ(r.Err.Message().rfind(prefix, 0), 0u) << r.Err.Message();
    EXPECT_NE(r.Err.Message().find(c.wantSuffix, prefix.size()), std::string::npos) << r.Err.Message();
    // With no Core, no fetch succeeds and the state keeps its default PID of 0.
    EXPECT_EQ(r.State.PID, c.stateKept ? pid_ : 0);
    EXPECT_GE(clock->Elapsed(), 20s);
    // The Core is stopped between cases so that the next one gets the socket to itself, and pid_
    // goes back to 0 for the case without a Core and for TearDown.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
}

// A Core that never gets ready on a full disk: the timeout names the disk, not the symptom.
TEST_F(HealthGateWithCore, ATimeoutOnAFullDiskSaysTheDiskIsFull) {
  // 0 bytes is under the 1 MiB limit and 64 MiB is well over it. No Core is started, so both
  // rounds time out and differ only in the free space.
  for (uint64_t free : {uint64_t{0}, uint64_t{64} << 20}) {
    HealthChecker h = Checker();
    h.Clock = std::make_shared<timing::VirtualClock>(5ms);
    h.DataDir = "/var/lib/qv-full";
    std::string asked;
    // Records the folder it was asked about, to prove that DataDir reaches the hook unchanged.
    h.FreeBytes = [&](const std::string& dir) -> std::optional<uint64_t> {
      asked = dir;
      return free;
    };
    auto r = h.Wait({}, HealthTarget{"v0.5.22", pid_, 0s, false});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(asked, "/var/lib/qv-full");
    if (free == 0)
      EXPECT_EQ(
          r.Err.Message(),
          "the qv Core could not get ready because the disk holding /var/lib/qv-full is full; free some "
          "space on it, then run qv up again");
    else
      EXPECT_EQ(r.Err.Message().rfind("core health check timed out after 20s: ", 0), 0u) << r.Err.Message();
  }
}

// The Core answers but is never healthy, so only the caller's 300 ms can end the wait long before
// the default 20 s.
TEST_F(HealthGateWithCore, TheCallersEndStopsTheGate) {
  StartCore(R"({"tunnel_healthy":false})");
  auto [ctx, cancel] = base::WithTimeout({}, 300ms);
  auto r = Checker().Wait(ctx, HealthTarget{"v0.5.22", pid_, 0s, false});
  // The caller's end, not the gate's own 20 s ("core health check timed out after 20s: ...").
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded)) << r.Err.Message();
  // The exact text proves that no timeout wrapper was added.
  EXPECT_EQ(r.Err.Message(), "context deadline exceeded");
  // The last state is handed back on this path too.
  EXPECT_EQ(r.State.PID, pid_);
}

}  // namespace
}  // namespace qv::health
