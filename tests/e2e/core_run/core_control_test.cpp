// The control socket of a real `qv run`: the wire format as a client that is not ours
// (curl) reads it, the gates for callers of other uids, and shutdown through the API
// ending the Core with its restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "core/coreapi/coreapi.h"
#include "model/config/config.h"
#include "support/core.h"
#include "support/core_ready.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qv::testing::CurlAs;
using qv::testing::HTTPAnswer;
using qv::testing::Slurp;

class CoreControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-corectl-XXXXXX";
    root = mkdtemp(tmpl);
    chmod(root.c_str(), 0755);  // callers of other uids must reach the socket below it
    config = root + "/config.yaml";
    sock = root + "/C/ProgramData/qv/qv.sock";
    pidFile = root + "/C/ProgramData/qv/qv.pid";
    std::ofstream(config) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n"
                          << "data_dir: " << root << "/data\n"
                          << "singbox_bin: " << std::getenv("QV_BINARY_DIR")
                          << "/tests/fixtures/fake_transport/fake_transport\n"
                          << "owner_uid: 4242\n"
                          << "dns:\n    fakeip_cidr: \"198.18.0.0/15\"\n    china: \"223.5.5.5\"\n";
  }
  void TearDown() override {
    core.reset();  // a Core left running ends with its restore, so its transport child goes too
    fs::remove_all(root);
  }

  void StartCore() {
    out = root + "/core.log";
    core = std::make_unique<qv::testing::Core>();
    auto healthy = qv::testing::StartHealthyCore(*core, QV_EXE, root, config, echo.tcp_port(), out, sock);
    pid = core->pid();
    ASSERT_TRUE(healthy);
  }

  int WaitExit(std::chrono::milliseconds limit) { return core->Wait(limit); }

  // The body with the values that change from run to run put in as the fixture expects.
  static qv::base::Json Parsed(const std::string& body) {
    auto j = qv::base::ParseJson(body);
    EXPECT_TRUE(j.ok()) << body;
    return j.ok() ? *j : qv::base::Json();
  }

  std::string root, config, sock, pidFile, out;
  pid_t pid = -1;
  std::unique_ptr<qv::testing::Core> core;
  qv::testpeers::EchoServer echo;
};

TEST_F(CoreControl, WireGatesAndShutdownOfARealCore) {
  StartCore();
  // The pid file follows the socket's start.
  for (int i = 0; i < 250 && Slurp(pidFile).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Slurp(pidFile), std::to_string(pid));  // no line end

  // The runtime state, read by curl and compared key for key, in order.
  auto rt = CurlAs(0, sock, "GET", "/v0/runtime");
  ASSERT_EQ(rt.status, 200);
  ASSERT_FALSE(rt.body.empty());
  EXPECT_EQ(rt.body.back(), '\n');  // one document and a line end
  auto got = Parsed(rt.body);
  const std::string socks = got.value("socks_addr", "");
  EXPECT_EQ(socks.rfind("127.0.0.1:", 0), 0u);
  const std::string digest = qv::config::TransportDigest("ss://aes-128-gcm:pw@127.0.0.1:8388", "");
  auto want = Parsed(
      R"({"version":"v0.5.22","pid":)" + std::to_string(pid) + R"(,"tun_name":"qv0","socks_addr":")" + socks +
      R"(","server_host":"127.0.0.1","transport_digest":")" + digest + R"(","config_path":")" + config +
      R"(","server_bypass":["127.0.0.1/32"],"tunnel_healthy":true,"dns_listening":false,"routes_installed":false,)"
      R"("udp_required":true,"udp_ready":true,"fakeip_cidr":"198.18.0.0/15","dns_upstream":"223.5.5.5"})");
  EXPECT_EQ(got, want) << rt.body;

  // The rule history's first write happens as soon as its worker starts.
  HTTPAnswer st;
  qv::base::Json status;
  for (int i = 0; i < 100 && !status.contains("rule_history"); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    st = CurlAs(0, sock, "GET", "/v0/status");
    ASSERT_EQ(st.status, 200);
    status = Parsed(st.body);
  }
  ASSERT_TRUE(status.contains("rule_history")) << st.body;
  EXPECT_EQ(status["rule_history"]["versions"], qv::base::Json::array({"v0.5.22"}));
  EXPECT_EQ(status["rule_history"]["decisions"], 0);
  status.erase("rule_history");
  // Latency is measured; its value is the one thing the fixture cannot know.
  ASSERT_TRUE(status.contains("latency_ms"));
  status["latency_ms"] = 0;
  status.erase("latency_recent_ms");
  status.erase("latency_recent_span_s");
  auto wantStatus = Parsed(
      R"({"active":0,"proxy":0,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,"proxy_failed":0,)"
      R"("bytes_up":0,"bytes_down":0,"server":"127.0.0.1","transport_digest":")" +
      digest + R"(","socks_addr":")" + socks +
      R"(","tunnel_healthy":true,"latency_ms":0,"peak_at":"0001-01-01T00:00:00Z","restarts":0,"mode":"split",)"
      R"("udp_mode":"proxy","udp_note":"non-DNS UDP relayed through qv tunnel","mutation_state":"idle",)"
      R"("transport":"shadowsocks@127.0.0.1","config_path":")" +
      config + R"("})");
  EXPECT_EQ(status, wantStatus) << st.body;
  auto report = qv::coreapi::FetchStatusReportContext({}, sock);
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Server, "127.0.0.1");

  // Per-app traffic: this platform names no application.
  auto apps = CurlAs(0, sock, "GET", "/v0/apps?subscribe=1&window=long");
  EXPECT_EQ(apps.status, 200);
  EXPECT_EQ(
      apps.body,
      R"({"subscribed":true,"report":{"groups":null},"error":"app attribution is only available on macOS",)"
      R"("window_seconds":600})"
      "\n");
  auto fanout = CurlAs(0, sock, "GET", "/v0/apps/fanout");
  EXPECT_EQ(fanout.status, 501);
  EXPECT_EQ(fanout.body, R"({"status":"error","error":"app fanout counting unavailable"})"
                         "\n");

  // Gates: the method first, then the caller.
  EXPECT_EQ(CurlAs(0, sock, "GET", "/v0/commit").status, 405);
  auto commit = CurlAs(0, sock, "POST", "/v0/commit");
  EXPECT_EQ(commit.status, 409);
  EXPECT_EQ(commit.body, R"({"status":"error","error":"nothing to commit","state":"idle"})"
                         "\n");
  auto viaClient = qv::coreapi::CommitControl(sock);
  EXPECT_EQ(viaClient.Err.Message(), "the control plane /v0/commit returned 409: nothing to commit");
  EXPECT_EQ(viaClient.State, "idle");
  if (geteuid() == 0) {
    auto stranger = CurlAs(1000, sock, "POST", "/v0/commit");
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body, R"({"status":"error","error":"this command needs root or the owner"})"
                             "\n");
    EXPECT_EQ(CurlAs(4242, sock, "POST", "/v0/commit").status, 409);  // the configured owner
    auto ownerShutdown =
        CurlAs(4242, sock, "POST", "/v0/shutdown", R"({"expected_pid":)" + std::to_string(pid) + "}");
    EXPECT_EQ(ownerShutdown.status, 403);
    EXPECT_EQ(ownerShutdown.body, R"x({"status":"error","error":"this command needs root (sudo)"})x"
                                  "\n");
  }

  // Shutdown: no pid, another pid, then the Core's own.
  auto none = CurlAs(0, sock, "POST", "/v0/shutdown");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"status":"error","error":"expected_pid is required"})"
                       "\n");
  EXPECT_EQ(qv::coreapi::ShutdownControl({}, sock, pid + 100000).Message(),
            "the control plane /v0/shutdown returned 409: expected PID " + std::to_string(pid + 100000) +
                " does not match Core PID " + std::to_string(pid));
  EXPECT_EQ(WaitExit(300ms), -1);  // still running
  EXPECT_TRUE(qv::coreapi::FetchRuntimeState(sock).ok());
  EXPECT_FALSE(qv::coreapi::ShutdownControl({}, sock, pid));
  EXPECT_EQ(WaitExit(30s), 0) << Slurp(out);
  auto log = Slurp(out);
  EXPECT_NE(log.find("ctx canceled, restoring…"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_FALSE(fs::exists(root + "/data/sing-box-ss.active-main.json"));  // the transport was stopped too
  auto history = Parsed(Slurp(root + "/data/rule-history.json"));         // written once more on the way out
  EXPECT_EQ(history.value("schema_version", 0), 1);
  EXPECT_EQ(history.value("tracking_limit", 0), 256);
}

// A reload rebuilds the routing brain from the file; a file that no longer parses is
// refused with its error, and the Core keeps running on the brain it had.
TEST_F(CoreControl, ReloadTakesTheFileAndRefusesOneThatDoesNotParse) {
  StartCore();
  auto ok = CurlAs(0, sock, "POST", "/v0/reload");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"ok","state":"reloaded"})"
                     "\n");
  std::ofstream(config, std::ios::app) << "rules: [unclosed\n";
  auto bad = CurlAs(0, sock, "POST", "/v0/reload");
  EXPECT_EQ(bad.status, 500) << bad.body;
  EXPECT_EQ(bad.body.rfind(R"({"status":"error","error":")", 0), 0u) << bad.body;
  auto rt = qv::coreapi::FetchRuntimeState(sock);
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  EXPECT_TRUE(rt->TunnelHealthy);
}

}  // namespace
