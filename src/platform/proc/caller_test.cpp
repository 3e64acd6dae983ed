#include "platform/proc/caller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

// Where the same program runs again for the test below: it only waits to be ended.
TEST(ConnectedCaller, WaitsWhenRunAsTheExecdProgram) {
  if (std::getenv("QV_CALLER_TEST_WAIT")) pause();
}

// A connection made by a child that then, before or after it was accepted, becomes another
// process under the same id: another program, the same program started anew, or an ended
// process whose own child still holds the connection.
TEST(ConnectedCaller, ACallerThatChangesSinceConnectIsNoLongerTheSameProcess) {
  enum Change { kOtherProgram, kSameProgram, kEndedChildHolds };
  for (Change change : {kOtherProgram, kSameProgram, kEndedChildHolds}) {
    for (bool acceptFirst : {true, false}) {
      // A program the same user started before the accept runs as the user that connected:
      // nothing tells it apart, nor need it (a set-user-id one is told by its user).
      if (change != kEndedChildHolds && !acceptFirst) continue;
      SCOPED_TRACE(std::to_string(change) + (acceptFirst ? " after accept" : " before accept"));
      std::string path = "/tmp/qv-caller-" + std::to_string(getpid()) + ".sock";
      ::unlink(path.c_str());
      int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(l, 4), 0);
      int go[2];
      ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
      // The environment of the program run again, made before the fork: the child only execs.
      std::string waitEntry = "QV_CALLER_TEST_WAIT=1";
      std::vector<char*> env;
      for (char** e = environ; *e; ++e) env.push_back(*e);
      env.push_back(waitEntry.data());
      env.push_back(nullptr);
      pid_t child = fork();
      if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept across the exec
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
        char c;
        if (acceptFirst && ::read(go[0], &c, 1) != 1) _exit(1);
        if (change == kOtherProgram) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        if (change == kSameProgram)
          execle("/proc/self/exe", "caller_test", "--gtest_filter=ConnectedCaller.WaitsWhenRunAsTheExecdProgram",
                 static_cast<char*>(nullptr), env.data());
        if (fork() == 0) {
          char c;
          (void)!::read(fd, &c, 1);  // until the test closes its end
          _exit(0);
        }
        _exit(0);
      }
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (!acceptFirst) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto caller = ConnectedCaller::Capture(fd);
      ASSERT_TRUE(caller.Known());
      EXPECT_EQ(caller.PID(), child);
      EXPECT_EQ(caller.UID(), geteuid());
      if (acceptFirst) {
        EXPECT_TRUE(caller.SameProcess());
        EXPECT_EQ(caller.Exe(), std::string(std::filesystem::read_symlink("/proc/self/exe")));
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      EXPECT_FALSE(caller.SameProcess());
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(fd);  // which ends the child's own child, if it left one
      ::close(go[0]);
      ::close(go[1]);
      ::close(l);
      ::unlink(path.c_str());
    }
  }
}

TEST(ConnectedCaller, ASocketWithoutAPeerIsNobody) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto caller = ConnectedCaller::Capture(fd);
  // An unconnected socket reports no process.
  EXPECT_TRUE(!caller.Known() || caller.PID() == 0);
  ::close(fd);
  EXPECT_FALSE(ConnectedCaller::Capture(-1).Known());
  EXPECT_FALSE(ConnectedCaller{}.SameProcess());
}

}  // namespace
}  // namespace qv::platform
