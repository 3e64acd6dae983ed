// The server's units. systemd is not the init system here: a stand-in systemctl on PATH
// records its arguments and exits as the test tells it, and the unit directory is a tmpfs
// mounted over /etc/systemd/system in a mount namespace of this test process's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "install/install/install.h"
#include "support/this_case.h"

namespace qv::install {
namespace {

namespace fs = std::filesystem;

// Set in the writer without rights that WritingReplacesTheUnitWholeAndReloads runs again: it
// uses the test's mounts and stand-in as it finds them.
constexpr const char* kWriterAnswerEnv = "QV_UNITS_TEST_WRITER_ANSWER_FD";

class Units : public ::testing::Test {
 protected:
  std::string bin, log, oldPath;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting over the unit directory needs root";
    if (std::getenv(kWriterAnswerEnv)) return;
    static bool privateMounts = [] {
      return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    ASSERT_TRUE(privateMounts);
    ASSERT_EQ(mount("tmpfs", kUnitDir, "tmpfs", 0, "mode=0755"), 0);
    char t[] = "/tmp/qv-units-XXXXXX";
    bin = mkdtemp(t);
    chmod(bin.c_str(), 0755);
    log = bin + "/systemctl.log";
    // Fails the step named in SYSTEMCTL_FAIL, as systemctl does for a unit it does not know.
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\n"
                                      << "echo \"$*\" >> " << log << "\n"
                                      << "[ \"$1\" = \"$SYSTEMCTL_FAIL\" ] && exit 1\n"
                                      << "exit 0\n";
    chmod((bin + "/systemctl").c_str(), 0755);
    oldPath = getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    if (bin.empty()) return;
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("SYSTEMCTL_FAIL");
    umount(kUnitDir);
    fs::remove_all(bin);
  }
  std::string calls() { return base::ReadFile(log).value_or(""); }
};

TEST_F(Units, WritingReplacesTheUnitWholeAndReloads) {
  if (const char* answer = std::getenv(kWriterAnswerEnv)) {
    // The writer without rights below, in the test's mount namespace.
    if (setgid(1000) != 0 || setuid(1000) != 0) _exit(2);
    auto e = WriteUnitFile(std::string(kUnitDir) + "/qv-share-a.service", "x");
    (void)!write(std::atoi(answer), e.Message().data(), e.Message().size());
    _exit(0);
  }
  const std::string unit = std::string(kUnitDir) + "/qv-server.service";
  ASSERT_FALSE(WriteUnitFile(unit, "[Unit]\nDescription=old\n"));
  ASSERT_FALSE(WriteUnitFile(unit, "[Unit]\nDescription=new\n"));
  EXPECT_EQ(*base::ReadFile(unit), "[Unit]\nDescription=new\n");
  struct stat st {};
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(calls(), "daemon-reload\ndaemon-reload\n");
  for (const auto& e : fs::directory_iterator(kUnitDir))
    EXPECT_EQ(e.path(), unit) << "no temporary file left";

  // A directory the caller may not write: the write fails and nothing is reloaded.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = qv::testing::SpawnThisCase({std::string(kWriterAnswerEnv) + "=" + std::to_string(p[1])});
  close(p[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(msg.rfind("写 /etc/systemd/system/qv-share-a.service(需 root): ", 0), 0u) << msg;
  EXPECT_EQ(calls(), "daemon-reload\ndaemon-reload\n");
}

TEST_F(Units, UninstallingIsBestEffortUpToTheReload) {
  // Never installed: the disable fails quietly, the remove finds nothing, the reload works.
  setenv("SYSTEMCTL_FAIL", "disable", 1);
  EXPECT_FALSE(UninstallServer());
  EXPECT_EQ(calls(), "disable --now qv-server.service\ndaemon-reload\n");

  ASSERT_FALSE(base::WriteFileAtomic(std::string(kUnitDir) + "/qv-share-bob.service", "[Unit]\n", 0644));
  unsetenv("SYSTEMCTL_FAIL");
  EXPECT_FALSE(UninstallShare("bob"));
  EXPECT_FALSE(fs::exists(std::string(kUnitDir) + "/qv-share-bob.service"));
  EXPECT_EQ(calls(),
            "disable --now qv-server.service\ndaemon-reload\ndisable --now qv-share-bob.service\n"
            "daemon-reload\n");

  setenv("SYSTEMCTL_FAIL", "daemon-reload", 1);
  EXPECT_EQ(UninstallServer().Message(), "systemctl daemon-reload: exit status 1");

  // A share name is one file name: nothing outside the unit directory is removed.
  EXPECT_EQ(UninstallShare("../../x").Message(), "share name \"../../x\" is not valid");
}

TEST_F(Units, NoSystemctlOnTheHost) {
  setenv("PATH", bin.c_str(), 1);
  fs::remove(bin + "/systemctl");
  auto e = RunSystemctl({"disable", "--now", "qv-server.service"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("systemctl disable --now qv-server.service: ", 0), 0u) << e.Message();
}

}  // namespace
}  // namespace qv::install
