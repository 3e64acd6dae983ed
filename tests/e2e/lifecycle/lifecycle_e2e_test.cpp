// `qv status`, `qv reconnect` and `qv down` against a real Core: `qv run --no-hijack` with
// the transport fixture serves its control socket under a temporary platform root, and no
// Guardian runs, so the commands show what they do with the Core alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "platform/scm/scm.h"
#include "support/core.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::ProgramOptions;
using qv::testing::RunProgram;

using qv::testing::Slurp;

class WithCore : public ::testing::Test {
 protected:
  qv::testing::TempRoot root;
  qv::testpeers::EchoServer echo;
  qv::testing::Core core;
  std::string coreLog;

  void SetUp() override {
    std::string dir = root.path + "/C/ProgramData/qv";
    std::filesystem::create_directories(dir + "/state");
    std::ofstream(dir + "/config.yaml") << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n"
                                        << "data_dir: " << root.path << "/data\n"
                                        << "singbox_bin: " << std::getenv("QV_BINARY_DIR")
                                        << "/tests/fixtures/fake_transport/fake_transport\n"
                                        << "global: true\n";
    coreLog = root.path + "/core.log";
    ASSERT_TRUE(core.Start({.exe = QV_EXE,
                            .root = root.path,
                            .args = {"run", "--no-hijack", "-c", dir + "/config.yaml", "--probe",
                                     "127.0.0.1:" + std::to_string(echo.tcp_port())},
                            .output = coreLog,
                            .stopBound = 10s}));
  }
  qv::testing::ProgramResult Qv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    ProgramOptions o;
    o.env["QV_PLATFORM_ROOT"] = root.path;
    o.unset = {"QV_STATUS_SOCKET", "QV_ASKPASS_SOCKET", "QV_ASKPASS_NONCE"};
    o.env["QV_LOG_ARCHIVE_DIR"] = root.path + "/archives";
    return RunProgram(args, o);
  }
  // The Core's report says its tunnel is healthy (bounded: a loaded machine is slow).
  bool waitHealthy() {
    for (int i = 0; i < 300; ++i) {
      auto r = Qv({"status", "--json"});
      auto j = qv::base::ParseJson(r.out);
      if (r.status == 0 && j.ok() && (*j).value("tunnel_healthy", false)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(WithCore, StatusWithTheGuardianDown) {
  ASSERT_TRUE(waitHealthy()) << Slurp(coreLog);
  auto r = Qv({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = qv::base::ParseJson(r.out);
  ASSERT_TRUE(j.ok()) << r.out;
  EXPECT_EQ((*j)["protection_state"], "protected");
  EXPECT_EQ((*j)["display"], "protected");
  EXPECT_EQ((*j)["core_available"], true);
  EXPECT_EQ((*j)["core_evidence"], "local_status_socket");
  EXPECT_EQ((*j)["dns_state"], "not_needed");
  EXPECT_FALSE(j->contains("transport_digest"));
  EXPECT_FALSE(j->contains("desired"));
  EXPECT_EQ(j->begin().key(), "active");  // the Core's keys lead, in its order

  auto text = Qv({"status"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("qv protection\n  Status  Protected\n  DNS     Handled by qv (data plane)\n", 0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("qv status"), std::string::npos) << text.out;  // the Core's own text follows

  // The watch needs the Guardian; without one it says why and prints nothing else.
  auto watch = Qv({"status", "--watch", "--json"});
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.out, "");
}

TEST_F(WithCore, ReconnectAsksTheCoreDirectly) {
  ASSERT_TRUE(waitHealthy()) << Slurp(coreLog);
  auto check = Qv({"reconnect", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_FALSE(std::filesystem::exists(root.path + "/archives"));  // no archive for --check

  auto unconfigured = Qv({"reconnect", "--json"});
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_NE(unconfigured.err.find("not configured yet. First run: qv setup <client-link>"), std::string::npos)
      << unconfigured.err;
  if (geteuid() != 0) GTEST_SKIP() << "defining the service needs an administrator";
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  qv::platform::scm::Config svc;
  svc.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml";
  ASSERT_FALSE(qv::platform::scm::CreateService("qv", svc));
  unsetenv("QV_PLATFORM_ROOT");
  // The request reaches the Core; the fixed record is printed only when the Core took it.
  auto json = Qv({"reconnect", "--json"});
  if (json.status == 0)
    EXPECT_EQ(json.out,
              "{\n  \"state\": \"succeeded\",\n  \"stage\": \"legacy_core\",\n  \"reason\": \"manual\",\n  "
              "\"attempt\": 1\n}\n");
  else
    EXPECT_EQ(json.out, "") << json.err;
  EXPECT_NE(json.err.find("Diagnostics archived: "), std::string::npos) << json.err;
}

TEST_F(WithCore, OwnerDownWithASilentGuardianNeedsAnAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the command as another user";
  ProgramOptions o;
  o.env["QV_PLATFORM_ROOT"] = root.path;
  o.env["QV_LOG_ARCHIVE_DIR"] = root.path + "/archives";
  o.uid = 65534;
  auto r = RunProgram({QV_EXE, "down"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(
                "the qv Guardian is not answering; forcing protection off needs administrator rights: run qv "
                "down in an administrator PowerShell"),
            std::string::npos)
      << r.err;
}

}  // namespace
