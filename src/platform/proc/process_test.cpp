#include "platform/proc/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::platform {
namespace {

pid_t SpawnSleeper(const std::string& exe, const std::vector<std::string>& args) {
  // Made before the fork: the child only execs.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // Wait until the exec has finished: the image link turns to the new program before the
  // kernel has laid out its arguments, so a loaded machine can show the one without the other.
  const std::string proc = "/proc/" + std::to_string(child);
  for (int i = 0; i < 2000; ++i) {
    char buf[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    std::ifstream cmdline(proc + "/cmdline");
    const bool hasArgs = cmdline.get() != std::ifstream::traits_type::eof();
    if (n > 0 && std::string(buf, n).find("sleep") != std::string::npos && hasArgs) break;
    usleep(5000);
  }
  return child;
}

TEST(Process, LiveProcessAnswersEveryQueryTheSameWay) {
  pid_t child = SpawnSleeper("/bin/sleep", {"sleep", "30", "1"});
  auto h = OpenProcess(child);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(*GetExitCodeProcess(*h), kStillActive);
  auto image = QueryFullProcessImageName(*h);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, std::filesystem::canonical("/bin/sleep").string());
  auto t1 = GetProcessCreationTime(*h);
  auto h2 = OpenProcess(child);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(*t1, *GetProcessCreationTime(*h2));
  EXPECT_GT(*t1, kFiletimeUnixEpoch);
  auto token = OpenProcessTokenInfo(*h);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->UID, geteuid());
  EXPECT_EQ(token->Elevated, geteuid() == 0);
  auto args = QueryProcessCommandLine(*h);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{"sleep", "30", "1"}));

  auto snap = SnapshotProcesses();
  ASSERT_TRUE(snap.ok());
  auto it = std::find_if(snap->begin(), snap->end(), [&](const ProcessEntry& e) { return e.PID == child; });
  ASSERT_NE(it, snap->end());
  EXPECT_EQ(it->ExeFile, std::filesystem::path(*image).filename().string());

  ASSERT_FALSE(TerminateProcess(*h));
  waitpid(child, nullptr, 0);
}

TEST(Process, AnEndedProcessIsNeverAnsweredForByItsId) {
  pid_t child = fork();
  if (child == 0) _exit(7);
  // A zombie: the object is still there, with its exit code; it cannot be terminated.
  usleep(100 * 1000);
  auto h = OpenProcess(child);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(*GetExitCodeProcess(*h), 7u);
  EXPECT_EQ(WinCodeOf(TerminateProcess(*h)), kErrorAccessDenied);
  waitpid(child, nullptr, 0);
  // Reaped: the id names nothing, and the old handle answers no query.
  EXPECT_EQ(WinCodeOf(OpenProcess(child).error()), kErrorInvalidParameter);
  EXPECT_FALSE(QueryFullProcessImageName(*h).ok());
  EXPECT_NE(*GetExitCodeProcess(*h), kStillActive);
  for (int pid : {0, -1}) EXPECT_EQ(WinCodeOf(OpenProcess(pid).error()), kErrorInvalidParameter);
}

// The wait ends on the process's end or the context's, whichever comes first, and is
// woken by either rather than by a timer.
TEST(Process, WaitForProcessEndWakesOnTheEndOrTheContext) {
  pid_t child = fork();
  if (child == 0) {
    const timespec nap{0, 300 * 1000 * 1000};
    nanosleep(&nap, nullptr);
    _exit(3);
  }
  auto h = OpenProcess(child);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([cancel = cancel] { cancel({}); });
    EXPECT_FALSE(WaitForProcessEnd(*h, ctx));
    canceller.join();
  }
  EXPECT_EQ(*GetExitCodeProcess(*h), kStillActive);
  EXPECT_TRUE(WaitForProcessEnd(*h, base::Context::Background()));
  EXPECT_EQ(*GetExitCodeProcess(*h), 3u);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel({});
  EXPECT_TRUE(WaitForProcessEnd(*h, ended));  // an ended process is seen even by an ended context
  waitpid(child, nullptr, 0);
}

TEST(Process, ReplacedImageKeepsItsPath) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto copy = dir / "sleep";
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  pid_t child = SpawnSleeper(copy.string(), {"sleep", "30"});
  std::filesystem::remove(copy);
  auto h = OpenProcess(child);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*QueryFullProcessImageName(*h), copy.string());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST(Process, ElevatedUidsAreConfigurable) {
  EXPECT_TRUE(IsElevatedUid(0));
  EXPECT_FALSE(IsElevatedUid(1000));
  setenv("QV_PLATFORM_ELEVATED_UIDS", "12,1000", 1);
  EXPECT_TRUE(IsElevatedUid(1000));
  EXPECT_TRUE(TokenForUid(1000).Elevated);
  EXPECT_FALSE(IsElevatedUid(100));
  setenv("QV_PLATFORM_ELEVATED_UIDS", "1000x,", 1);
  EXPECT_FALSE(IsElevatedUid(1000));
  unsetenv("QV_PLATFORM_ELEVATED_UIDS");
}

}  // namespace
}  // namespace qv::platform
