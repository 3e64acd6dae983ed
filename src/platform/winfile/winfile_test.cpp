/*
 * Runs a private copy of sleep through a program's replacement: refused in place, moved aside,
 * succeeded by a new file, deleted after exit. Each step starts from the files the last one left,
 * so their order matters.
 */
#include "platform/winfile/winfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/syserr/syserr.h"

extern char** environ;

namespace qv::platform::winfile {
namespace {

namespace fs = std::filesystem;

TEST(WinFile, ARunningImageMovesButIsNeitherReplacedNorDeleted) {
  char t[] = "/tmp/qv-winfile-XXXXXX";
  const std::string dir = mkdtemp(t);
  const std::string image = dir + "/prog", other = dir + "/new", aside = dir + "/prog.old";
  fs::copy_file("/bin/sleep", image);
  std::ofstream(other) << "new bytes";
  char arg0[] = "prog", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, image.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE([&] {
    // Waits at most 200 times 10 ms, about 2 seconds, well within the child's 30-second sleep.
    for (int i = 0; i < 200 && !ImageInUse(image); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ImageInUse(image);
  }());

  EXPECT_EQ(WinCodeOf(Rename(other, image)), kErrorAccessDenied);
  EXPECT_EQ(WinCodeOf(Remove(image)), kErrorAccessDenied);
  EXPECT_TRUE(fs::exists(other));
  ASSERT_FALSE(Rename(image, aside));  // moving it aside works, and it goes on running
  EXPECT_TRUE(ImageInUse(aside));
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
  ASSERT_FALSE(Rename(other, image));  // its old name is free now
  // The refusal follows the file to its new name, not the old path.
  EXPECT_EQ(WinCodeOf(Remove(aside)), kErrorAccessDenied);

  kill(pid, SIGKILL);
  // kill returns before the child has ended; waiting here keeps the next check from racing its
  // exit.
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ImageInUse(aside));
  EXPECT_FALSE(Remove(aside));
  EXPECT_TRUE(Remove(aside));  // a missing file is an error too
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::platform::winfile
