#include "platform/scm/scm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/syserr/syserr.h"
#include "support/run_program.h"

namespace qv::platform::scm {
namespace {

using namespace std::chrono_literals;

// Started as a service by the tests below, this program is a service that runs until it is
// stopped or killed.
[[maybe_unused]] const bool kServiceEntry = [] {
  std::string name = StartedServiceName();
  if (name.rfind("test-", 0) != 0) return false;
  // What this process starts in turn is no service.
  if (std::getenv("QV_SCM_SERVICE")) _exit(4);
  // "test-late-*" reports "stopped" when asked to stop, then ends only once the test lets it
  // (a file in the platform root), as a service does that cleans up after saying goodbye.
  const bool late = name.rfind("test-late-", 0) == 0;
  auto e = RunServiceDispatcher(name, [&](ServiceControls& c) -> uint32_t {
    c.Report({State::kRunning, kAcceptStop, 0, 0, 0});
    for (;;) {
      auto r = c.Next(1s);
      if (r && r->cmd == Control::kStop) break;
    }
    if (late) {
      c.Report({State::kStopped, 0, 0, 0, 0});
      std::string go = std::string(std::getenv("QV_PLATFORM_ROOT")) + "/go";
      while (::access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(20ms);
    }
    return 0;
  });
  _exit(e ? 3 : 0);
}();

std::string selfExe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

class Scm : public ::testing::Test {
 protected:
  // Removed once the services started under it and their watchers have ended.
  qv::testing::TempRoot tmp;
  std::string root = tmp.path;
  void SetUp() override { setenv("QV_PLATFORM_ROOT", root.c_str(), 1); }
  void TearDown() override { unsetenv("QV_PLATFORM_ROOT"); }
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
  // No case of this binary starts a thread (services run as processes of their own), so the
  // child may call the manager.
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

// The pid of the running service once it differs from `not`, within the limit; 0 otherwise.
int runningPidOtherThan(const std::string& name, int notPid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    auto st = QueryServiceStatus(name);
    if (st.ok() && st->state == State::kRunning && st->pid != notPid && st->pid > 0) return st->pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST_F(Scm, RecoveryActionsRestartAServiceThatDiedWithoutReporting) {
  if (geteuid() != 0) GTEST_SKIP() << "starting services needs an administrator";
  Config c;
  c.binaryPathName = "\"" + selfExe() + "\" --as-service";
  c.failureActions = {{RecoveryAction::Type::kRestart, 300ms},
                      {RecoveryAction::Type::kRestart, 300ms},
                      {RecoveryAction::Type::kNone, 0ms}};
  c.resetPeriod = std::chrono::hours(1);
  ASSERT_FALSE(CreateService("test-crashy", c));

  // Started by a process that is gone by the time the service dies. No case of this binary
  // starts a thread, so that process may be a plain fork that calls the manager.
  pid_t starter = fork();
  if (starter == 0) _exit(StartService("test-crashy") ? 1 : 0);
  int ws = 0;
  ASSERT_EQ(waitpid(starter, &ws, 0), starter);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  int first = runningPidOtherThan("test-crashy", 0, 5s);
  ASSERT_GT(first, 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  int second = runningPidOtherThan("test-crashy", first, 5s);
  ASSERT_GT(second, 0) << "the first failure's action restarts it";
  ASSERT_EQ(kill(second, SIGKILL), 0);
  int third = runningPidOtherThan("test-crashy", second, 5s);
  ASSERT_GT(third, 0) << "so does the second's";
  ASSERT_EQ(kill(third, SIGKILL), 0);
  std::this_thread::sleep_for(1s);
  auto down = QueryServiceStatus("test-crashy");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->state, State::kStopped) << "the third failure's action is none";
  EXPECT_EQ(down->win32ExitCode, 1067u);

  // A service that stops when asked has not failed: nothing brings it back.
  ASSERT_FALSE(StartService("test-crashy"));
  int again = runningPidOtherThan("test-crashy", 0, 5s);
  ASSERT_GT(again, 0);
  ASSERT_TRUE(ControlService("test-crashy", Control::kStop).ok());
  for (int i = 0; i < 250 && QueryServiceStatus("test-crashy")->state != State::kStopped; ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(700ms);
  auto stopped = QueryServiceStatus("test-crashy");
  EXPECT_EQ(stopped->state, State::kStopped);
  EXPECT_EQ(stopped->win32ExitCode, 0u);
}

TEST_F(Scm, FailuresAreCountedAnewAfterTheResetPeriod) {
  if (geteuid() != 0) GTEST_SKIP() << "starting services needs an administrator";
  Config c;
  c.binaryPathName = "\"" + selfExe() + "\" --as-service";
  c.failureActions = {{RecoveryAction::Type::kRestart, 100ms}, {RecoveryAction::Type::kNone, 0ms}};
  // Long enough that a restart and its detection fit in it on a loaded machine under the
  // sanitizers: the last kill must land within the period of the failure before it.
  c.resetPeriod = 3s;
  ASSERT_FALSE(CreateService("test-reset", c));
  ASSERT_FALSE(StartService("test-reset"));
  int pid = runningPidOtherThan("test-reset", 0, 5s);
  ASSERT_GT(pid, 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int next = runningPidOtherThan("test-reset", pid, 5s);
    ASSERT_GT(next, 0) << "round " << round << ": a first failure again";
    pid = next;
    if (round == 0) std::this_thread::sleep_for(3500ms);
  }
  // A second failure within the period takes the second action.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  std::this_thread::sleep_for(200ms);
  int next = runningPidOtherThan("test-reset", pid, 800ms);
  EXPECT_EQ(next, 0);
  pid = runningPidOtherThan("test-reset", 0, 10ms);
  EXPECT_EQ(pid, 0);
  // Leave nothing running.
  if (auto st = QueryServiceStatus("test-reset"); st.ok() && st->pid > 0) kill(st->pid, SIGKILL);
}

// Once a service has said it stopped, it may be started again while its old process still
// ends: what that old process does last (its final report, the removal of its control channel)
// must not undo the new start.
TEST_F(Scm, AnEarlierStartEndingLateLeavesTheNextOneAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "starting services needs an administrator";
  Config c;
  c.binaryPathName = "\"" + selfExe() + "\" --as-service";
  ASSERT_FALSE(CreateService("test-late-end", c));
  ASSERT_FALSE(StartService("test-late-end"));
  int first = runningPidOtherThan("test-late-end", 0, 5s);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(ControlService("test-late-end", Control::kStop).ok());
  ASSERT_TRUE(qv::testing::WaitUntil(
      [] {
        auto st = QueryServiceStatus("test-late-end");
        return st.ok() && st->state == State::kStopped;
      },
      10s));
  ASSERT_EQ(kill(first, 0), 0) << "the first process is still ending";

  ASSERT_FALSE(StartService("test-late-end"));
  int second = runningPidOtherThan("test-late-end", first, 5s);
  ASSERT_GT(second, 0);
  struct Reap {
    int pid;
    ~Reap() {
      if (::testing::Test::HasFailure()) kill(pid, SIGKILL);
    }
  } reap{second};
  std::ofstream(root + "/go") << "";
  // Its watcher reaps it.
  ASSERT_TRUE(qv::testing::WaitUntil([&] { return kill(first, 0) != 0; }, 10s));

  auto now = QueryServiceStatus("test-late-end");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->state, State::kRunning);
  EXPECT_EQ(now->pid, second);
  auto asked = ControlService("test-late-end", Control::kInterrogate);
  ASSERT_TRUE(asked.ok()) << asked.error().Message();
  EXPECT_EQ(asked->pid, second);
  ASSERT_TRUE(ControlService("test-late-end", Control::kStop).ok());
  EXPECT_TRUE(qv::testing::WaitUntil([&] { return kill(second, 0) != 0; }, 10s));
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
