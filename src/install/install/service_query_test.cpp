/*
 * One test walks a single service through its life (absent, created on demand, automatic,
 * starting, running) and checks the words after each change. The steps build on each other, so
 * their order matters. A temporary directory named in QV_PLATFORM_ROOT is set before the first
 * query and removed at the end.
 */
#include "install/install/service_query.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/scm/scm.h"

namespace qv::install {
namespace {

TEST(ServiceQuery, WordsFromTheServiceManager) {
  if (geteuid() != 0) GTEST_SKIP() << "defining a service needs an administrator";
  char t[] = "/tmp/qv-svcq-XXXXXX";
  std::string root = mkdtemp(t);
  chmod(root.c_str(), 0755);
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);

  EXPECT_FALSE(WindowsServiceInstalled());
  EXPECT_EQ(WindowsServiceState("is-active"), "inactive");
  EXPECT_EQ(WindowsServiceState("is-enabled"), "disabled");

  // `cfg` is reused below with another start type, so that field alone accounts for the change
  // from "disabled" to "enabled".
  platform::scm::Config cfg;
  cfg.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" guardian";
  cfg.startType = platform::scm::StartType::kDemand;
  // An error converts to true, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(platform::scm::CreateService("qv", cfg));
  EXPECT_TRUE(WindowsServiceInstalled());
  EXPECT_EQ(WindowsServiceState("is-active"), "inactive");
  EXPECT_EQ(WindowsServiceState("is-enabled"), "disabled");
  cfg.startType = platform::scm::StartType::kAuto;
  ASSERT_FALSE(platform::scm::ChangeServiceConfig("qv", cfg));
  EXPECT_EQ(WindowsServiceState("is-enabled"), "enabled");
  ASSERT_FALSE(platform::scm::SetServiceStatus("qv", {platform::scm::State::kStartPending, 0, 0}));
  EXPECT_EQ(WindowsServiceState("is-active"), "inactive");  // still starting
  ASSERT_FALSE(platform::scm::SetServiceStatus("qv", {platform::scm::State::kRunning, getpid(), 0}));
  EXPECT_EQ(WindowsServiceState("is-active"), "active");
  EXPECT_EQ(WindowsServiceState("status"), "unknown");

  unsetenv("QV_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qv::install
