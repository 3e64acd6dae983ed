// A server switch against a real `qv run --no-hijack` whose transports are the fixture: the
// outcome of each way a switch can end, and what the Core runs on afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/coreapi_testing.h"
#include "core/coreapi/serverswitch.h"
#include "support/core.h"
#include "support/core_ready.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace coreapi = qv::coreapi;

using qv::testing::Slurp;

std::string ssLink(const std::string& host, int port) {
  return "ss://aes-128-gcm:pw@" + host + ":" + std::to_string(port);
}

class CoreSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-coreswitch-XXXXXX";
    root = mkdtemp(tmpl);
    config = root + "/config.yaml";
    sock = root + "/C/ProgramData/qv/qv.sock";
    std::ofstream(config) << "server: \"" << ssLink("127.0.0.1", 8388) << "\"\n"
                          << "data_dir: " << root << "/data\n"
                          << "singbox_bin: " << std::getenv("QV_BINARY_DIR")
                          << "/tests/fixtures/fake_transport/fake_transport\n"
                          << "dns:\n    fakeip_cidr: \"198.18.0.0/15\"\n    china: \"223.5.5.5\"\n";
  }
  void TearDown() override {
    core.reset();
    fs::remove_all(root);
  }

  void StartCore() {
    log = root + "/core.log";
    core = std::make_unique<qv::testing::Core>();
    ASSERT_TRUE(qv::testing::StartHealthyCore(*core, QV_EXE, root, config, echo.tcp_port(), log, sock));
  }

  // (server host, mutation state) the Core reports now.
  std::pair<std::string, std::string> Where() {
    auto rt = coreapi::FetchRuntimeState(sock);
    auto st = coreapi::FetchStatusReportContext({}, sock);
    if (!rt.ok() || !st.ok()) return {"unreachable", ""};
    return {rt->ServerHost, st->MutationState};
  }

  std::string root, config, sock, log;
  std::unique_ptr<qv::testing::Core> core;
  qv::testpeers::EchoServer echo;
};

TEST_F(CoreSwitch, EachOutcomeLeavesTheCoreWhereItSays) {
  if (geteuid() != 0) GTEST_SKIP() << "the server route needs a root caller";
  StartCore();
  auto live = coreapi::LiveSwitchDeps(sock);

  // Success: armed, healthy within the switch's health wait (else it was rolled back), committed.
  qv::base::Error err = coreapi::SwitchServer(live, "b", ssLink("127.0.0.2", 8389), "");
  ASSERT_FALSE(err) << err.Message() << "\n" << Slurp(log);
  EXPECT_EQ(Where(), (std::pair<std::string, std::string>{"127.0.0.2", "committed"}));
  EXPECT_TRUE(coreapi::TunnelHealthyWithin(sock, 12s));

  // The tunnel is judged unhealthy after the arm: rolled back to the server before.
  auto unhealthy = live;
  unhealthy.Healthy = [] { return false; };
  err = coreapi::SwitchServer(unhealthy, "c", ssLink("127.0.0.3", 8390), "");
  EXPECT_TRUE(qv::base::Is(err, coreapi::ErrSwitchRolledBack)) << err.Message();
  EXPECT_EQ(err.Message(),
            "switching to c could not bring the tunnel up; it was ROLLED BACK to the previous server");
  EXPECT_EQ(Where(), (std::pair<std::string, std::string>{"127.0.0.2", "reverted"}));

  // Another change waits to be confirmed: refused before anything, and no rollback is sent
  // (the other change stays armed).
  auto other = coreapi::PostControlBodyWithin(sock, "/v0/transport",
                                              R"({"link":")" + ssLink("127.0.0.4", 8391) + R"("})", 30s);
  ASSERT_FALSE(other.Err) << other.Err.Message();
  int rollbacks = 0;
  auto counted = live;
  counted.Rollback = [&] {
    rollbacks++;
    return live.Rollback();
  };
  err = coreapi::SwitchServer(counted, "d", ssLink("127.0.0.5", 8392), "");
  EXPECT_TRUE(qv::base::Is(err, coreapi::ErrSwitchArmFailed)) << err.Message();
  EXPECT_EQ(
      err.Message(),
      "switching to d failed (nothing took effect, you are still on the previous server): the control plane "
      "/v0/server returned 409: there is already a change waiting to be confirmed");
  EXPECT_EQ(rollbacks, 0);
  EXPECT_EQ(Where(), (std::pair<std::string, std::string>{"127.0.0.4", "armed"}));
}

TEST(TunnelHealthyWithin, AStatusThatCannotBeReadIsNotHealthy) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(coreapi::TunnelHealthyWithin("/nonexistent/qv.sock", 1s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

}  // namespace
