#include "core/control/control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "core/apptraffic/apptraffic.h"
#include "core/coreapi/unix_http.h"
#include "model/config/config.h"
#include "platform/proc/caller.h"
#include "support/run_program.h"

namespace qv::control {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qv::testing::CurlAs;
using qv::testing::HTTPAnswer;

HTTPAnswer Ask(const std::string& sock, const std::string& method, const std::string& path,
               const std::string& body = "") {
  auto r = coreapi::internal::UnixHttp({}, sock, method, path, body.empty() ? "" : "application/json", body,
                                       1s, 5s);
  if (!r.ok()) return {};
  return {r->Status, r->Body};
}

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-control-XXXXXX";
    dir = mkdtemp(tmpl);
    sock = dir + "/qv.sock";
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }
  void Start(Options o) {
    o.SocketPath = sock;
    if (!o.Shutdown) o.Shutdown = [this] { shutdowns++; };
    auto s = Server::Serve({}, std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }
  std::string dir, sock;
  std::unique_ptr<Server> server;
  std::atomic<int> shutdowns{0};
};

TEST_F(ControlServer, GatesInTheirOrder) {
  Options o;
  o.OwnerUID = 4242;
  Start(o);
  struct Case {
    uid_t uid;
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      // The method is refused before anyone is identified.
      {65534, "GET", "/v0/commit", "", 405, R"({"status":"error","error":"method not allowed"})"},
      {0, "POST", "/v0/status", "", 405, R"({"status":"error","error":"method not allowed"})"},
      {0, "PUT", "/v0/path-recovery", "", 405, R"({"status":"error","error":"method not allowed"})"},
      {65534, "GET", "/v0/path-recovery", "", 501,
       R"({"status":"error","error":"path recovery unavailable"})"},
      {4242, "POST", "/v0/path-recovery", R"({"reason":"x"})", 501,
       R"({"status":"error","error":"path recovery unavailable"})"},
      {65534, "POST", "/v0/path-recovery", R"({"reason":"x"})", 403,
       R"({"status":"error","error":"this command needs root or the owner"})"},
      {0, "GET", "/v0/blob-via", "", 405, R"({"status":"error","error":"method not allowed"})"},
      {65534, "POST", "/v0/blob-via", "{}", 403,
       R"({"status":"error","error":"this command needs root or the owner"})"},
      {4242, "POST", "/v0/blob-via", "{}", 501, R"({"status":"error","error":"blob_via_unavailable"})"},
      {0, "POST", "/v0/commit", "", 409, R"({"status":"error","error":"nothing to commit","state":"idle"})"},
      {0, "POST", "/v0/rollback", "", 409,
       R"({"status":"error","error":"nothing to rollback","state":"idle"})"},
      {4242, "POST", "/v0/commit", "", 409,
       R"({"status":"error","error":"nothing to commit","state":"idle"})"},
      {4242, "GET", "/v0/explain?target=a.example", "", 501,
       R"({"status":"error","error":"explain unavailable"})"},
      {4243, "POST", "/v0/commit", "", 403,
       R"({"status":"error","error":"this command needs root or the owner"})"},
      {65534, "POST", "/v0/reload", "", 403,
       R"({"status":"error","error":"this command needs root or the owner"})"},
      {65534, "GET", "/v0/apps", "", 403,
       R"({"status":"error","error":"this command needs root or the owner"})"},
      {4242, "POST", "/v0/shutdown", R"({"expected_pid":1})", 403,
       R"x({"status":"error","error":"this command needs root (sudo)"})x"},
      {4242, "POST", "/v0/transport", R"({"link":"ss://x"})", 403,
       R"x({"status":"error","error":"this command needs root (sudo)"})x"},
      {0, "POST", "/v0/transport", "{}", 400, R"({"status":"error","error":"the link is missing"})"},
      {0, "POST", "/v0/transport", "not json", 400, R"({"status":"error","error":"the link is missing"})"},
      {0, "POST", "/v0/server", R"({"link":""})", 400, R"({"status":"error","error":"the link is missing"})"},
      {0, "POST", "/v0/reload", "", 501, R"({"status":"error","error":"reload is not available"})"},
      // A Core without its live-change handler says so of each live change.
      {0, "POST", "/v0/transport", R"({"link":"ss://x"})", 501,
       R"({"status":"error","error":"transport change unavailable: this Core has no live-change handler"})"},
      {0, "POST", "/v0/server", R"({"link":"ss://x"})", 501,
       R"({"status":"error","error":"server switch unavailable: this Core has no live-change handler"})"},
      {4242, "POST", "/v0/rehijack", "", 501,
       R"({"status":"error","error":"route re-capture unavailable: this Core has no live-change handler"})"},
      {4242, "POST", "/v0/reconnect", "", 501,
       R"({"status":"error","error":"reconnect unavailable: this Core has no live-change handler"})"},
      {65534, "GET", "/v0/capabilities", "", 200, R"({"safe_reconnect":true})"},
  };
  for (const auto& c : cases) {
    if (c.uid != 0 && geteuid() != 0) continue;  // only root can become another user
    auto a = CurlAs(c.uid, sock, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.uid << " " << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer + "\n") << c.uid << " " << c.method << " " << c.path;
  }
  auto nf = Ask(sock, "GET", "/v0/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
}

// The repairs a Core was built without, and an engine that arms nothing, name what is missing.
TEST_F(ControlServer, MissingRepairsAndEngineSaySo) {
  Hooks hooks;
  Options o;
  o.OnControlReady = [&](const Hooks& h) { hooks = h; };
  Start(o);
  ASSERT_TRUE(hooks.RefollowServerBypass && hooks.ReassertRoutes && hooks.ReinstallRoutesIfNotReady &&
              hooks.RefreshRouterServerList);
  auto ctx = base::Context::Background();
  auto refollow = hooks.RefollowServerBypass(ctx, {});
  EXPECT_EQ(refollow.Outcome, RefollowOutcome::kNotAttempted);
  EXPECT_EQ(refollow.Err.Message(), "server bypass refollow unavailable: not wired in this Core");
  EXPECT_EQ(hooks.ReassertRoutes(ctx).Message(), "route reassert unavailable: not wired in this Core");
  EXPECT_EQ(hooks.ReinstallRoutesIfNotReady(ctx, [] { return false; }).Message(),
            "routes-ready reinstall unavailable: not wired in this Core");
  EXPECT_EQ(hooks.RefreshRouterServerList(ctx, {}).Message(),
            "router server list refresh unavailable: not wired in this Core");
  EXPECT_EQ(NewIdleEngine()->Arm([] { return base::Error{}; }, [] { return base::Error{}; }).Message(),
            "confirmed changes unavailable: this Core has no mutation engine");
}

TEST_F(ControlServer, AppsAnswersAsThisPlatformAllows) {
  auto now = std::make_shared<std::atomic<int64_t>>(1'800'000'000);
  Options o;
  o.AppTraffic = std::make_shared<apptraffic::AppTraffic>(apptraffic::AppTraffic::Options{
      nullptr, [now] { return base::Time{} + std::chrono::seconds(now->load()); }, nullptr, {}});
  Start(o);
  const std::string idle =
      R"({"subscribed":false,"report":{"groups":[{"path":"tunnel","rows":null},)"
      R"({"path":"direct","rows":null},{"path":"blocked","rows":null}]},"window_seconds":)";
  const std::string watched =
      R"({"subscribed":true,"report":{"groups":null},"error":"app attribution is only available on macOS",)"
      R"("window_seconds":)";
  struct Case {
    std::string method, path;
    int status;
    std::string answer;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto a = CurlAs(0, sock, c.method, c.path);
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(a.body, c.answer + "\n") << c.method << " " << c.path;
    }
  };
  check({
      {"GET", "/v0/apps", 200, idle + "60}"},
      {"GET", "/v0/apps?window=long", 200, idle + "600}"},
      {"GET", "/v0/apps?window=short&subscribe=1", 400,
       R"({"status":"error","error":"window must be empty or long"})"},
      {"GET", "/v0/apps?window=", 200, idle + "60}"},  // the refused request subscribed nothing
      {"POST", "/v0/apps", 405, R"({"status":"error","error":"method not allowed"})"},
      {"GET", "/v0/apps/fanout", 501, R"({"status":"error","error":"app fanout counting unavailable"})"},
      {"POST", "/v0/apps/fanout", 405, R"({"status":"error","error":"method not allowed"})"},
      {"GET", "/v0/apps?subscribe=1", 200, watched + "60}"},
      {"GET", "/v0/apps?window=long", 200, watched + "600}"},  // within 30 s of the subscribe
  });
  *now += 31;
  check({{"GET", "/v0/apps", 200, idle + "60}"}});

  server.reset();
  Start(Options{});
  check({{"GET", "/v0/apps", 501, R"({"status":"error","error":"app attribution unavailable"})"}});
}

TEST_F(ControlServer, TheCatchAllIdsAreNeverAnOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  for (uint32_t owner : {65534u, 65533u, 0u}) {
    server.reset();
    Options o;
    o.OwnerUID = owner;
    Start(o);
    for (uid_t caller : {65534u, 65533u, 1000u}) {
      auto a = CurlAs(caller, sock, "POST", "/v0/commit");
      EXPECT_EQ(a.status, 403) << "owner " << owner << " caller " << caller;
    }
    EXPECT_EQ(CurlAs(0, sock, "POST", "/v0/commit").status, 409);
  }
  // A caller that cannot be identified is nobody's owner.
  EXPECT_FALSE(OwnerOrRoot(Caller{}, 4242));
  EXPECT_FALSE(IdentifyCaller(platform::ConnectedCaller{}).Known);
}

TEST_F(ControlServer, ShutdownNeedsTheCoresOwnPid) {
  Start({});
  const std::string me = std::to_string(getpid());
  EXPECT_EQ(Ask(sock, "POST", "/v0/shutdown").body, R"({"status":"error","error":"expected_pid is required"})"
                                                    "\n");
  EXPECT_EQ(Ask(sock, "POST", "/v0/shutdown", R"({"expected_pid":0})").status, 400);
  auto wrong = Ask(sock, "POST", "/v0/shutdown", R"({"expected_pid":1})");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body,
            R"({"status":"error","error":"expected PID 1 does not match Core PID )" + me + "\"}\n");
  EXPECT_EQ(shutdowns.load(), 0);
  for (int i = 0; i < 2; ++i) {
    auto ok = Ask(sock, "POST", "/v0/shutdown", R"({"expected_pid":)" + me + "}");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"status":"ok","state":"shutting_down"})"
                       "\n");
  }
  for (int i = 0; i < 100 && shutdowns.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shutdowns.load(), 1);  // however many requests, one shutdown
}

TEST_F(ControlServer, StatusReportFromItsSources) {
  auto counters = std::make_shared<stats::Counters>();
  Options o;
  o.Counters = counters;
  o.Server = "203.0.113.5";
  o.Mode = "global";
  o.UDPMode = "direct-realtime";
  o.SocksAddr = [] { return std::string("127.0.0.1:1081"); };
  o.TunnelStats = [] {
    tunnel::Stats s;
    s.Up = true;
    s.LatencyMS = 12;
    s.RecentLatencySpan = 1900ms;
    s.RecentLatencyMS = {11, 12};
    return s;
  };
  o.Runtime = [] {
    status::RuntimeState r;
    r.ServerHost = "198.51.100.7";
    r.ConfigPath = "/c.yaml";
    return r;
  };
  o.TransportInfo = [] { return TransportLabels{"ss@198.51.100.7", {}, ""}; };
  o.ConfigWarnings = {{"risky_direct_rule", "warn", "d", "h", {}, 0, {}, {}}};
  o.StoppedWorkers = [] {
    return std::optional<status::Warning>(
        status::Warning{"background_worker_stopped", "warn", "w", "", {}, 0, {}, {"x"}});
  };
  // The test says when a minute has passed.
  std::mutex tickMu;
  std::condition_variable tickCv;
  int ticks = 0;
  o.DeliveryTick = [&](const base::Context& c) {
    std::unique_lock lk(tickMu);
    while (ticks == 0) {
      if (c.Done()) return false;
      tickCv.wait_for(lk, 10ms);
    }
    ticks--;
    return true;
  };
  Start(o);
  auto a = Ask(sock, "GET", "/v0/status");
  EXPECT_EQ(a.status, 200);
  auto want = base::ParseJson(
      R"({"active":0,"proxy":0,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,"proxy_failed":0,"bytes_up":0,)"
      R"("bytes_down":0,"server":"198.51.100.7","socks_addr":"127.0.0.1:1081","tunnel_healthy":true,"latency_ms":12,)"
      R"("latency_recent_ms":[11,12],"latency_recent_span_s":1,"peak_at":"0001-01-01T00:00:00Z","restarts":0,)"
      R"("mode":"global","udp_mode":"direct-realtime","udp_note":"non-DNS UDP direct; may expose real network path",)"
      R"("mutation_state":"idle","transport":"ss@198.51.100.7","warnings":[)"
      R"({"name":"risky_direct_rule","severity":"warn","detail":"d","hint":"h"},)"
      R"({"name":"background_worker_stopped","severity":"warn","detail":"w","workers":["x"]}],"config_path":"/c.yaml"})");
  // ordered_json compares keys in order, so this is a key-for-key, order-respecting match.
  EXPECT_EQ(base::ParseJson(a.body).value(), want.value()) << a.body;

  // 19 failures of 20 proxied connections in one window: the tunnel is not delivering, and
  // that warning comes before the stopped-worker one.
  for (int i = 0; i < 20; ++i) counters->Proxy();
  for (int i = 0; i < 19; ++i) counters->ProxyFailed();
  {
    std::lock_guard lk(tickMu);
    ticks++;
  }
  tickCv.notify_all();
  std::string body;
  for (int i = 0; i < 200; ++i) {
    body = Ask(sock, "GET", "/v0/status").body;
    if (body.find("tunnel_not_delivering") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  auto j = base::ParseJson(body).value();
  ASSERT_EQ(j["warnings"].size(), 3u) << body;
  EXPECT_EQ(j["warnings"][1]["name"], "tunnel_not_delivering");
  EXPECT_NE(j["warnings"][1]["detail"].get<std::string>().find("19 of the last 20 connections"),
            std::string::npos);
  EXPECT_EQ(j["warnings"][2]["name"], "background_worker_stopped");
  server.reset();  // the sampler still waits on this test's tick
}

TEST(DeliveryMonitor, WindowsOfTwentyAttempts) {
  struct Case {
    int64_t proxy, failed;
    bool warn;
  } cases[] = {{19, 19, false}, {20, 19, true}, {20, 18, false}, {20, 21, false}, {100, 95, true}};
  for (const auto& c : cases) {
    DeliveryMonitor m;
    m.Observe(1000, 10, false);
    m.Observe(1000 + c.proxy, 10 + c.failed, false);  // not a judging tick: nothing changes
    EXPECT_FALSE(m.Warning());
    m.Observe(1000 + c.proxy, 10 + c.failed, true);
    EXPECT_EQ(m.Warning().has_value(), c.warn) << c.proxy << "/" << c.failed;
    m.Observe(1000 + c.proxy + 30, 10 + c.failed, true);  // the next window delivers
    EXPECT_FALSE(m.Warning());
  }
}

TEST(RiskyRules, OnePerRiskyDirectRule) {
  config::Config cfg;
  cfg.Rules = {{{"example.com"}, {}, "", {}}, {{"me.github.io"}, {}, "", {}}};
  auto w = RiskyRuleWarnings(&cfg);
  ASSERT_GE(w.size(), 1u);
  EXPECT_EQ(w[0].Name, "risky_direct_rule");
  EXPECT_EQ(w[0].Detail,
            "me.github.io in the direct allowlist is a public cloud / open subdomain platform: anyone can "
            "register a "
            "subdomain under it and use one to expose your real IP");
  EXPECT_EQ(w[0].Hint, "qv direct rm 'me.github.io'");
  for (const auto& x : w) EXPECT_NE(x.Detail.rfind("example.com", 0), 0u);
  EXPECT_TRUE(RiskyRuleWarnings(nullptr).empty());
}

TEST_F(ControlServer, AStaleSocketFileIsReplaced) {
  { std::ofstream(sock) << "left by a crashed Core"; }
  Start({});
  EXPECT_EQ(
      Ask(sock, "GET", "/v0/runtime").body,
      R"({"version":"","pid":0,"tun_name":"","socks_addr":"","server_bypass":null,"tunnel_healthy":false,)"
      R"("dns_listening":false,"routes_installed":false,"udp_required":false,"udp_ready":false})"
      "\n");
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace qv::control
