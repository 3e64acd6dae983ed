/*
 * Starts the real executable as a child process on a throwaway platform root and checks how a Core
 * run ends: a refused start, a timer, a signal, or a forced exit. The fixture writes the config
 * and seeds a one-card network model, which the test process and its children both find through
 * QV_PLATFORM_ROOT. A test then starts a Core, waits for its exit status, and reads what it left:
 * its output, the failure record, the transport's state file. Where a restore is expected, a text
 * snapshot of the model taken before the first start must equal the one taken after the exit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "platform/iphlp/iphlp.h"
#include "platform/wfp/wfp.h"
#include "support/core.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;

using qv::testing::Core;
using qv::testing::Slurp;

class CoreRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-corerun-XXXXXX";
    root = mkdtemp(tmpl);
    config = root + "/config.yaml";
    record = root + "/state/core-start-failure.json";
    // Tests put a stale record and a leftover in here before any Core runs, and an ofstream does
    // not create missing directories.
    std::filesystem::create_directories(root + "/state");
    WriteConfig("");
    // The Core's machine: one network card with the default route that the capture keeps.
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    auto m = qv::platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":7,"metric_v4":25,"addresses":["192.168.1.10/24","fe80::1c/64"]}],
      "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"}]})");
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(qv::platform::iphlp::Seed(*m));
  }
  void TearDown() override {
    unsetenv("QV_PLATFORM_ROOT");
    std::filesystem::remove_all(root);
  }
  // The routes, interfaces and filters of the platform's models.
  static std::string Machine() {
    // Flattens both models into one string, so a plain comparison shows any route, address or DNS
    // server left behind. Filters count only by number.
    auto m = qv::platform::iphlp::Snapshot();
    auto f = qv::platform::wfp::Snapshot();
    if (!m.ok() || !f.ok()) return "unreadable";
    std::string out;
    for (const auto& i : m->interfaces) {
      out += i.alias;
      for (const auto& a : i.addresses) out += " " + a;
      for (const auto& d : i.dns_servers) out += " dns=" + d;
      out += "\n";
    }
    for (const auto& r : m->routes) out += r.prefix + " via " + r.next_hop + "\n";
    return out + "filters=" + std::to_string(f->filters.size());
  }

  // Opening the stream truncates the file, so a call replaces the whole config. The extra text
  // must be complete top-level YAML, and QV_BINARY_DIR must be set in the environment.
  void WriteConfig(const std::string& extra) {
    std::ofstream(config) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n"
                          << "data_dir: " << root << "/data\n"
                          << "singbox_bin: " << std::getenv("QV_BINARY_DIR")
                          << "/tests/fixtures/fake_transport/fake_transport\n"
                          << "global: true\n"
                          << extra;
  }

  // A Core still running at the end is asked to stop first, so that it undoes what it did
  // and stops its transport; only one that does not end within 10 s is killed.
  std::unique_ptr<Core> Start(const std::vector<std::string>& args, const std::string& exe = QV_EXE) {
    auto p = std::make_unique<Core>();
    // An EXPECT, because the ASSERT macros return void and cannot be used in a function with a
    // result. The counter gives each Core of a test its own log, so one run's output cannot
    // satisfy a search meant for another.
    EXPECT_TRUE(p->Start({.exe = exe,
                          .root = root,
                          .args = args,
                          .output = root + "/out-" + std::to_string(n++) + ".log",
                          .stopBound = 10s}));
    return p;
  }

  std::vector<std::string> RunArgs(std::vector<std::string> more) {
    // The arguments passed in come last, after the config, the probe target and the record's path.
    std::vector<std::string> a = {"run", "-c", config, "--probe", Probe(), "--start-failure-file", record};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string Probe() { return "127.0.0.1:" + std::to_string(echo.tcp_port()); }

  std::string root, config, record;
  qv::testpeers::EchoServer echo;
  int n = 0;
};

TEST_F(CoreRun, StartFailuresAreRecordedForTheGuardian) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string code;
    std::string text;
  } cases[] = {
      {"missing config",
       [] {},
       {"run", "-c", "/nonexistent/config.yaml", "--start-failure-file", record},
       "config_unreadable",
       "reading the config /nonexistent/config.yaml: "},
      {"bad yaml", [&] { std::ofstream(config) << "server: [\n"; }, RunArgs({}), "config_unusable", "yaml: "},
      {"rule naming no egress",
       [&] { WriteConfig("rules:\n    - via: office\n      cidr: [\"192.168.50.0/24\"]\n"); }, RunArgs({}),
       "config_unusable", "config: rules[0]: via \"office\""},
  };
  // Each round plants a stale record and a leftover temporary file before the start, so the checks
  // below show that this run replaced the one and removed the other.
  for (auto& c : cases) {
    std::ofstream(record) << "stale";
    std::ofstream(root + "/state/.core-start-failure-leftover.tmp") << "x";
    c.prepare();
    auto p = Start(c.args);
    pid_t pid = p->pid();
    EXPECT_EQ(p->Wait(30s), 1) << c.name;
    EXPECT_NE(p->Output().find(c.text), std::string::npos) << c.name << ": " << p->Output();
    // Parsing with exceptions off turns the text "stale" into a discarded value, which is no
    // object, so a record left untouched stops the test here.
    auto j = nlohmann::json::parse(Slurp(record), nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name;
    EXPECT_EQ(j["schema_version"], 1) << c.name;
    EXPECT_EQ(j["pid"], pid) << c.name;
    EXPECT_EQ(j["code"], c.code) << c.name;
    EXPECT_TRUE(j["at"].is_string());
    EXPECT_FALSE(std::filesystem::exists(root + "/state/.core-start-failure-leftover.tmp")) << c.name;
  }
}

TEST_F(CoreRun, TestTimeoutRestoresAndExitsZeroAndSignalsNameThemselves) {
  // Taken before any Core starts; all three runs below must come back to this same state.
  const std::string before = Machine();
  std::ofstream(record) << "stale";
  auto p = Start(RunArgs({"--test-timeout", "1s"}));
  EXPECT_EQ(p->Wait(30s), 0) << p->Output();
  auto out = p->Output();
  EXPECT_NE(out.find("⏲ dead-man timer: everything is restored automatically in 1s"), std::string::npos)
      << out;
  EXPECT_NE(out.find("the dead-man timer fired, restoring…"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(record));  // discarded, and nothing failed
  EXPECT_FALSE(std::filesystem::exists(root + "/data/sing-box-ss.active-main.json"));
  EXPECT_NE(out.find("✅ qv has taken over this machine. "), std::string::npos) << out;
  EXPECT_EQ(Machine(), before);

  for (auto [sig, cause] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"}}) {
    auto q = Start(RunArgs({}));
    // The signal waits for the takeover line. Sent earlier, it could arrive before there is
    // anything to restore, and the comparison with the first snapshot would prove nothing.
    ASSERT_TRUE(q->WaitForOutput("✅ qv has taken over this machine. ", 20s)) << q->Output();
    // Seen present here, so that its absence after the exit means it was removed and not that it
    // was never written.
    ASSERT_TRUE(std::filesystem::exists(root + "/data/sing-box-ss.active-main.json"));
    q->Signal(sig);
    EXPECT_EQ(q->Wait(20s), 0) << q->Output();
    EXPECT_NE(q->Output().find(std::string("got ") + cause + " signal received, restoring…"),
              std::string::npos)
        << q->Output();
    EXPECT_FALSE(std::filesystem::exists(root + "/data/sing-box-ss.active-main.json"));
    EXPECT_EQ(Machine(), before) << cause;
  }
}

TEST_F(CoreRun, DebugTunOpensTheAdapterUntilItsTimeout) {
  // Needs neither config nor probe; the timeout ends it along the path of the quit signal, as its
  // output shows.
  auto p = Start({"debug-tun", "--tun", "qvdbg0", "--test-timeout", "500ms"});
  EXPECT_EQ(p->Wait(20s), 0) << p->Output();
  auto out = p->Output();
  EXPECT_NE(out.find("debug-tun: created TUN \"qvdbg0\" (mtu=1500); no tunnel is started"), std::string::npos)
      << out;
  EXPECT_NE(out.find("debug-tun: got the quit signal, removing the TUN…"), std::string::npos) << out;
  // The adapter left the interface table with it.
  EXPECT_EQ(Slurp(root + "/.platform/iphlp/machine.json").find("qvdbg0"), std::string::npos);
}

TEST_F(CoreRun, AStuckRestoreIsEndedByTheWatchdog) {
  auto start = std::chrono::steady_clock::now();
  // The runner's own timer fires after 200 ms, then its undo steps block for good. Only the 15 s
  // watchdog is left to end it, with status 1 where a finished restore gives 0.
  auto p = Start({config, Probe()}, QV_HANG_RUNNER);
  EXPECT_EQ(p->Wait(40s), 1) << p->Output();
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the restore was given its full time; the 40 s above leave room for
  // a slow machine.
  EXPECT_GE(took, 15s);
  auto out = p->Output();
  EXPECT_NE(out.find("⚠ shutdown timed out after 15s: cleanup is stuck, forcing an exit."), std::string::npos)
      << out;
  // Given at least the default 3 s, however late it was woken.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("the teardown step \"stuck 4\" did not return within its budget \\([3-9](\\.[0-9]+)?s\\)")))
      << out;
}

}  // namespace
