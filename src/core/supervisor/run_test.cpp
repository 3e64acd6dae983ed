#include "core/supervisor/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "core/blobvia/blobstore_testing.h"
#include "core/blobvia/blobvia.h"
#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "core/supervisor/brain_internal.h"
#include "core/supervisor/run_testing.h"
#include "core/supervisor/startfailure.h"
#include "platform/iphlp/iphlp.h"
#include "platform/wfp/wfp.h"
#include "support/rig.h"
#include "support/testpeers.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;

std::string fakeTransport() {
  return std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_transport/fake_transport";
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-run-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    // A machine with one network card: the capture has a physical default route to keep.
    auto m = platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":7,"metric_v4":25,"addresses":["192.168.1.10/24"],"dns":["192.168.1.1"]}],
      "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet"},
                {"prefix":"192.168.1.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})");
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(platform::iphlp::Seed(*m));
    machineBefore = Machine();
    cfg.Server = "ss://aes-128-gcm:pw@127.0.0.1:8388";
    cfg.DataDir = root + "/data";
    cfg.SingboxBin = fakeTransport();
    cfg.Global = true;
    cfg.DNS.FakeipCIDR = "198.18.0.0/15";
    cfg.DNS.China = "127.0.0.1";
    opts.Probe = "127.0.0.1:" + std::to_string(echo.tcp_port());
    opts.HealthTimeout = 10s;
    hooks.watchdogAfter = 30s;
    hooks.exitFn = [st = status](int s) { *st = s; };
    hooks.beforeUnwind = [this](const std::vector<std::string>& names) { undo = names; };
    base::LogCaptureStart();
  }
  void TearDown() override {
    base::LogCaptureTake();
    unsetenv("FAKE_MODE");
    unsetenv("FAKE_STDERR_FILE");
    std::filesystem::remove_all(root);
  }
  bool Logged(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }
  // The routes, interfaces and filters of the platform's models.
  static std::string Machine() {
    auto m = platform::iphlp::Snapshot();
    auto f = platform::wfp::Snapshot();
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

  std::string root;
  testpeers::EchoServer echo;
  config::Config cfg;
  Options opts;
  runHooks hooks;
  std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(-1);
  std::optional<std::vector<std::string>> undo;
  std::string machineBefore;
};

TEST_F(RunTest, DeadmanRestoresEverythingAndReturnsNoError) {
  opts.Deadman = 1s;
  auto err = runWith({}, cfg, opts, hooks);
  ASSERT_FALSE(err) << err.Message();
  auto log = base::LogCaptureTake();
  EXPECT_TRUE(
      Logged(log,
             "routing brain ready: mode=global (everything proxied except private networks and your own "
             "direct rules) china_domain=0 china_cidr=0"))
      << log;
  EXPECT_TRUE(Logged(log, "qv tunnel healthy: latency="));
  EXPECT_TRUE(Logged(log, "⏲ dead-man timer: everything is restored automatically in 1s"));
  EXPECT_TRUE(Logged(log, "the dead-man timer fired, restoring…"));
  ASSERT_TRUE(undo);
  EXPECT_EQ(*undo, (std::vector<std::string>{
                       "stop transport", "close TUN", "close engine", "wait for rule history flush",
                       "stop blob-via tunnel", "stop server-bypass refollow", "close control plane",
                       "remove control socket", "remove pid file", "restore default route", "flush qv pf anchor",
                       "stop routes-ready repair"}));
  EXPECT_FALSE(std::filesystem::exists(root + "/C/ProgramData/qv/qv.sock"));
  EXPECT_FALSE(std::filesystem::exists(root + "/C/ProgramData/qv/qv.pid"));
  // Global mode reads and writes no list; the transport's configuration file went with it.
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir + "/china_domain.txt"));
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir + "/sing-box-ss.active-main.json"));
  EXPECT_TRUE(Logged(log, "✅ qv has taken over this machine. Everything goes through the qv tunnel")) << log;
  EXPECT_EQ(Machine(), machineBefore);
}

TEST_F(RunTest, TheControlSocketServesHistoryAndApps) {
  const std::string sock = root + "/C/ProgramData/qv/qv.sock";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<status::RuleHistorySnapshot> history;
  hooks.onRunning = [&, cancel = cancel] {
    // The first history write happens as soon as its worker starts.
    for (int i = 0; i < 200 && !history; i++) {
      auto rep = coreapi::FetchStatusReportContext({}, sock);
      ASSERT_TRUE(rep.ok()) << rep.error().Message();
      history = rep->RuleHistory;
      if (!history) std::this_thread::sleep_for(10ms);
    }
    auto apps = coreapi::FetchAppTrafficAppsWindow(sock);
    EXPECT_TRUE(apps.ok()) << (apps.ok() ? "" : apps.error().Message());
    if (apps.ok()) {
      EXPECT_TRUE(apps->Subscribed);
      EXPECT_EQ(apps->Error, "app attribution is only available on macOS");
      EXPECT_EQ(apps->WindowSeconds, 600);
      EXPECT_TRUE(apps->Report.Groups.empty());
    }
    cancel({});
  };
  auto err = runWith(ctx, cfg, opts, hooks);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->Versions, (std::vector<std::string>{"v0.5.22"}));
  EXPECT_TRUE(history->SkipReason.empty());
  // The last write happened on the way out.
  auto text = base::ReadFile(cfg.DataDir + "/rule-history.json");
  ASSERT_TRUE(text.ok());
  auto j = base::ParseJson(*text);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["schema_version"], 1);
  EXPECT_EQ((*j)["tracking_limit"], 256);
  auto last = base::ParseRFC3339((*j)["updated_at"].get<std::string>());
  ASSERT_TRUE(last.ok());
  EXPECT_GE(*last, history->UpdatedAt);
}

TEST_F(RunTest, EndingsNameTheirCause) {
  for (bool bySignal : {true, false}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    hooks.onRunning = [&, cancel = cancel] {
      if (bySignal) {
        ::kill(::getpid(), SIGTERM);
      } else {
        cancel({});
      }
    };
    auto err = runWith(ctx, cfg, opts, hooks);
    ASSERT_FALSE(err) << err.Message();
    auto log = base::LogCaptureTake();
    if (bySignal) {
      EXPECT_TRUE(Logged(log, "got terminated signal received, restoring…")) << log;
    } else {
      EXPECT_TRUE(Logged(log, "ctx canceled, restoring…")) << log;
    }
    EXPECT_EQ(Machine(), machineBefore);
    base::LogCaptureStart();
  }
}

TEST_F(RunTest, ABadUserBypassEntryFailsTheCaptureAndIsUndone) {
  cfg.Bypass = {"198.51.100.0/24", "203.0.113.9"};  // the route plan wants a prefix length
  auto err = runWith({}, cfg, opts, hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "installing the routes: parsing the route prefix \"203.0.113.9\": no prefix length (an address "
            "needs /32 "
            "or /128 here)");
  EXPECT_EQ(StartFailureCode(err), "hijack_failed");
  ASSERT_TRUE(undo);
  EXPECT_EQ(std::count(undo->begin(), undo->end(), "restore default route"), 0);
  EXPECT_EQ(Machine(), machineBefore);
}

TEST_F(RunTest, NoHijackLeavesTheMachineAlone) {
  opts.NoHijack = true;
  opts.Deadman = 300ms;
  hooks.onRunning = [this] { EXPECT_EQ(Machine().find("0.0.0.0/1"), std::string::npos); };
  auto err = runWith({}, cfg, opts, hooks);
  ASSERT_FALSE(err) << err.Message();
  auto log = base::LogCaptureTake();
  EXPECT_TRUE(Logged(log, "⚠️ --no-hijack: tunnel, TUN and engine are up, but no routes were hijacked"))
      << log;
  EXPECT_FALSE(Logged(log, "✅ qv has taken over"));
  ASSERT_TRUE(undo);
  for (const char* step : {"restore default route", "flush qv pf anchor", "stop routes-ready repair"})
    EXPECT_EQ(std::count(undo->begin(), undo->end(), step), 0) << step;
  EXPECT_EQ(Machine(), machineBefore);
}

TEST_F(RunTest, EarlyFailuresUndoNothing) {
  config::Rule r;
  r.Via = "office";
  r.CIDR = {"192.168.50.0/33"};
  cfg.Rules = {r};
  auto err = runWith({}, cfg, opts, hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("building the routing brain: egress set: ", 0), 0u) << err.Message();
  EXPECT_EQ(StartFailureCode(err), "config_unusable");
  EXPECT_FALSE(undo);

  cfg.Rules.clear();
  opts.BuildTunnel = [](const std::string&, const std::string& slot,
                        bool wantPrivate) -> base::Result<std::shared_ptr<tunnel::Tunnel>> {
    EXPECT_EQ(slot, "active-main");
    EXPECT_TRUE(wantPrivate);
    return base::New("no such program");
  };
  err = runWith({}, cfg, opts, hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "building the tunnel: no such program");
  EXPECT_EQ(StartFailureCode(err), "other");
  EXPECT_FALSE(undo);
}

TEST_F(RunTest, ATransportThatNeverBecomesHealthyFailsWithItsStderr) {
  std::ofstream(root + "/stderr.txt") << "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";
  setenv("FAKE_MODE", "never", 1);
  setenv("FAKE_STDERR_FILE", (root + "/stderr.txt").c_str(), 1);
  opts.HealthTimeout = 1500ms;
  auto err = runWith({}, cfg, opts, hooks);
  ASSERT_TRUE(err);
  // Nothing listens on the server's port: the diagnosis names that, the health error inside.
  EXPECT_EQ(err.Message().rfind("no TCP connection to the server 127.0.0.1:8388 was established (", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("): the qv tunnel health check timed out after 1.5s: restarts="),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("\n  three\n  four\n  five\n  six\n  seven"), std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Message().find("two"), std::string::npos);
  EXPECT_EQ(StartFailureCode(err), "tunnel_unreachable");
  ASSERT_TRUE(undo);
  EXPECT_EQ(*undo, (std::vector<std::string>{"stop transport"}));
}

TEST_F(RunTest, HangingUndoStepsTriggerTheWatchdog) {
  opts.Deadman = 100ms;
  hooks.watchdogAfter = 500ms;
  auto release = std::make_shared<std::atomic<bool>>(false);
  hooks.afterLedger = [release](const base::Context&, TeardownLedger& l, workerRegistry&) {
    for (int i = 0; i < 5; ++i)
      l.PushBounded("hang " + std::to_string(i), 200ms, [release] {
        while (!*release) std::this_thread::sleep_for(5ms);
      });
    return base::Error();
  };
  auto err = runWith({}, cfg, opts, hooks);
  release->store(true);
  ASSERT_FALSE(err);
  EXPECT_EQ(status->load(), 1);
  auto log = base::LogCaptureTake();
  // Given at least its own 200 ms, and far less than the default 3 s, however late it was woken.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("the teardown step \"hang 4\" did not return within its budget \\([2-9][0-9]{2}ms\\)")))
      << log;
  EXPECT_TRUE(Logged(log, "⚠ shutdown timed out after 500ms: cleanup is stuck, forcing an exit.")) << log;
}

TEST_F(RunTest, OnlySeveralTransportsStartTheFailover) {
  opts.Deadman = 500ms;
  for (bool several : {false, true}) {
    cfg.Transports = {cfg.Server};
    if (several) cfg.Transports.push_back("ss://aes-128-gcm:pw@127.0.0.2:8388");
    workerRegistry* registry = nullptr;
    std::vector<std::string> started;
    hooks.afterLedger = [&](const base::Context&, TeardownLedger&, workerRegistry& w) {
      registry = &w;
      return base::Error{};
    };
    hooks.onRunning = [&] { started = registry->startedNames(); };
    auto err = runWith({}, cfg, opts, hooks);
    ASSERT_FALSE(err) << err.Message();
    auto log = base::LogCaptureTake();
    base::LogCaptureStart();
    EXPECT_EQ(std::count(started.begin(), started.end(), "transport-failover"), several ? 1 : 0);
    EXPECT_EQ(Logged(log, "multi-transport failover enabled: 2 transports, main=shadowsocks@127.0.0.1"), several)
        << log;
    EXPECT_EQ(undo->front(), "stop transport");
    EXPECT_FALSE(std::filesystem::exists(cfg.DataDir + "/sing-box-ss.active-main.json"));
    EXPECT_EQ(Machine(), machineBefore);
  }
}

// A running Core relays to the blob store of another server through a transport of its own.
TEST_F(RunTest, ARunningCoreRelaysToAnotherServersBlobStore) {
  blobvia::testing::BlobStore store(blobvia::kStorePort);
  if (!store.Listening()) QV_RIG_UNAVAILABLE("the blob store's port is taken on this machine");
  const std::string id = "00112233445566778899aabbccddeeff";
  store.Seed(id, "sealed record");
  // The bypass step re-reads the configuration the run was started from.
  opts.ConfigPath = root + "/config.yaml";
  std::ofstream(opts.ConfigPath) << "server: \"" << cfg.Server << "\"\n";
  base::Result<coreapi::BlobViaResponse> got = base::New("the relay was never asked");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  hooks.onRunning = [&, cancel = cancel] {
    coreapi::BlobViaRequest r;
    r.Link = "ss://aes-128-gcm:pw@127.0.0.1:8389";
    r.Method = "GET";
    r.ID = id;
    got = coreapi::BlobVia({}, root + "/C/ProgramData/qv/qv.sock", r);
    cancel({});
  };
  auto err = runWith(ctx, cfg, opts, hooks);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(got.ok()) << got.error().Message() << "\n" << base::LogCapturePeek();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "sealed record");
  EXPECT_TRUE(Logged(base::LogCaptureTake(), "blob_via_done method=GET host=127.0.0.1 status=200"));
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir + "/sing-box-ss.blobvia-1.json"));
  EXPECT_EQ(Machine(), machineBefore);
}

TEST_F(RunTest, ModeText) {
  config::Config c;
  EXPECT_EQ(modeText(c, false), "split");
  EXPECT_EQ(modeText(c, true), "global");
  c.Mode = "router";
  EXPECT_EQ(modeText(c, false), "router");
  EXPECT_EQ(modeText(c, true), "router-global");
}

}  // namespace
}  // namespace qv::supervisor
