#include "platform/scm/scm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/syserr/syserr.h"

namespace qv::platform::scm {
namespace {

class Scm : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    char t[] = "/tmp/qv-scm-XXXXXX";
    root = mkdtemp(t);
    chmod(root.c_str(), 0755);
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QV_PLATFORM_ROOT");
    std::filesystem::remove_all(root);
  }
};

uint32_t code(const base::Error& e) {
  return WinCodeOf(e).value_or(0);
}

TEST_F(Scm, DefinitionsPersistAndRefuseWhatTheManagerRefuses) {
  if (geteuid() != 0) GTEST_SKIP() << "changing services needs an administrator";
  Config c;
  c.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml";
  c.startType = StartType::kAuto;
  c.failureActions = {{RecoveryAction::Type::kRestart, std::chrono::seconds(2)}};
  c.resetPeriod = std::chrono::hours(24);
  ASSERT_FALSE(CreateService("qv", c));
  EXPECT_EQ(code(CreateService("QV", c)), kErrorServiceExists);
  auto back = QueryServiceConfig("qv");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(code(QueryServiceConfig("other").error()), kErrorServiceDoesNotExist);

  c.startType = StartType::kDemand;
  ASSERT_FALSE(ChangeServiceConfig("qv", c));
  EXPECT_EQ(QueryServiceConfig("qv")->startType, StartType::kDemand);

  // A running service is only marked for deletion and goes when it stops.
  ASSERT_FALSE(SetServiceStatus("qv", {State::kRunning, getpid(), 0}));
  EXPECT_EQ(QueryServiceStatus("qv")->pid, getpid());
  ASSERT_FALSE(DeleteService("qv"));
  EXPECT_EQ(code(ChangeServiceConfig("qv", c)), kErrorServiceMarkedForDelete);
  ASSERT_FALSE(SetServiceStatus("qv", {State::kStopped, 0, 0}));
  EXPECT_EQ(code(QueryServiceConfig("qv").error()), kErrorServiceDoesNotExist);

  // A service process that went without reporting reads as stopped by a crash.
  ASSERT_FALSE(CreateService("gone", c));
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  ASSERT_FALSE(SetServiceStatus("gone", {State::kRunning, dead, 0}));
  auto gone = QueryServiceStatus("gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->state, State::kStopped);
  EXPECT_EQ(gone->win32ExitCode, 1067u);

  // Any user may read the database; only an administrator may change it.
  ASSERT_FALSE(CreateService("qv", c));
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    bool readable = QueryServiceConfig("qv").ok();
    bool refused = code(DeleteService("qv")) == kErrorAccessDenied;
    _exit(readable && refused ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A writer killed between creating its temporary file and the rename leaves it behind; the
// next change of the database clears it.
TEST_F(Scm, AChangeRemovesTheTemporaryFilesOfKilledWriters) {
  if (geteuid() != 0) GTEST_SKIP() << "changing services needs an administrator";
  ASSERT_FALSE(CreateService("first", Config{}));
  const std::string dir = root + "/.platform/scm";
  const std::string leftover = dir + "/.services.json.tmp-KILLED", other = dir + "/.other.json.tmp-KEEP";
  ASSERT_TRUE(std::filesystem::exists(dir)) << dir;
  for (const auto& p : {leftover, other}) std::ofstream(p) << "half a database";
  ASSERT_FALSE(CreateService("second", Config{}));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(QueryServiceConfig("first").ok());
}

TEST(SplitCommandLine, WindowsArgumentRules) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {R"("C:\Program Files\qv\qv.exe" guardian --config C:\x.yaml)",
       {"C:\\Program Files\\qv\\qv.exe", "guardian", "--config", "C:\\x.yaml"}},
      {R"(a\\\"b "c d"e  "")", {"a\\\"b", "c de", ""}},
      {R"(x\\"y z")", {"x\\y z"}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::platform::scm
