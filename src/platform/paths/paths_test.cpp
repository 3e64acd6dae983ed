#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/log.h"

namespace qv::platform {
namespace {

TEST(Paths, WindowsPathsMapUnderTheRoot) {
  setenv("QV_PLATFORM_ROOT", "/tmp/qvroot/", 1);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\ProgramData\\qv\\config.yaml", "/tmp/qvroot/C/ProgramData/qv/config.yaml"},
      {"c:\\Program Files\\qv\\qv.exe", "/tmp/qvroot/C/Program Files/qv/qv.exe"},
      {"D:", "/tmp/qvroot/D/"},
      {"relative\\dir", "relative/dir"},
      {"/already/posix", "/already/posix"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapWindowsPath(c.in), c.want) << c.in;
  EXPECT_EQ(ProgramDataDir(), "/tmp/qvroot/C/ProgramData/qv");
  EXPECT_EQ(StateDir(), "/tmp/qvroot/C/ProgramData/qv/state");
  EXPECT_EQ(ProgramFilesExe(), "/tmp/qvroot/C/Program Files/qv/qv.exe");
  // And back: only what lies on a drive under the root has a Windows path.
  EXPECT_EQ(WindowsPathOf("/tmp/qvroot/C/Program Files/qv/qv.exe"), "C:\\Program Files\\qv\\qv.exe");
  EXPECT_EQ(WindowsPathOf("/tmp/qvroot/D"), "D:\\");
  EXPECT_EQ(WindowsPathOf("/tmp/qvroot/.platform/scm"), "/tmp/qvroot/.platform/scm");
  EXPECT_EQ(WindowsPathOf("/tmp/qvrootC/x"), "/tmp/qvrootC/x");
  EXPECT_EQ(WindowsPathOf("/usr/bin/qv"), "/usr/bin/qv");
  unsetenv("QV_PLATFORM_ROOT");
  EXPECT_EQ(Root(), "/var/lib/qv/machine");
}

// What the OS and the system's own sentences say about a file comes out naming its Windows path.
TEST(Paths, WindowsPathsInText) {
  setenv("QV_PLATFORM_ROOT", "/tmp/qvroot", 1);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial unix /tmp/qvroot/C/ProgramData/qv/qv.sock: connect: no such file or directory",
       "dial unix C:\\ProgramData\\qv\\qv.sock: connect: no such file or directory"},
      {"the previous qv is kept at /tmp/qvroot/C/Program Files/qv/qv.exe.rollback-v0.5.22",
       "the previous qv is kept at C:\\Program Files\\qv\\qv.exe.rollback-v0.5.22"},
      {"kept at /tmp/qvroot/C/Program Files/qv/qv.exe.rollback (until the next update replaces it).",
       "kept at C:\\Program Files\\qv\\qv.exe.rollback (until the next update replaces it)."},
      {"name=core path=/tmp/qvroot/C/ProgramData/qv/qv.log err=open /tmp/qvroot/C/ProgramData/qv/qv.log: "
       "gone",
       "name=core path=C:\\ProgramData\\qv\\qv.log err=open C:\\ProgramData\\qv\\qv.log: gone"},
      {"\"path\":\"/tmp/qvroot/C/ProgramData/qv/config.yaml\"",
       "\"path\":\"C:\\ProgramData\\qv\\config.yaml\""},
      {"/tmp/qvroot/.platform/scm and /tmp/qvrootC/x stay",
       "/tmp/qvroot/.platform/scm and /tmp/qvrootC/x stay"},
      {"no path at all", "no path at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsPathsIn(c.in), c.want) << c.in;
  unsetenv("QV_PLATFORM_ROOT");
}

// Any line of the log, whoever writes it, names the files and sockets under the root by their
// Windows paths.
TEST(Paths, LogLinesNameWindowsPaths) {
  setenv("QV_PLATFORM_ROOT", "/tmp/qvroot", 1);
  base::LogCaptureStart();
  base::Logf("guardian_listening socket=%s pid=%d", ProgramDataDir() + "/guardian.sock", 7);
  base::LogLine("err=dial unix /tmp/qvroot/C/ProgramData/qv/qv.sock: refused; /tmp/other stays\n");
  std::string got = base::LogCaptureTake();
  unsetenv("QV_PLATFORM_ROOT");
  auto lines = got.find('\n');
  ASSERT_NE(lines, std::string::npos) << got;
  EXPECT_TRUE(
      got.substr(0, lines).ends_with(" guardian_listening socket=C:\\ProgramData\\qv\\guardian.sock pid=7"))
      << got;
  EXPECT_TRUE(got.ends_with(" err=dial unix C:\\ProgramData\\qv\\qv.sock: refused; /tmp/other stays\n"))
      << got;
}

// A program whose file was replaced while it runs is still the one started from that path.
TEST(StartedExecutable, ThePathItWasStartedFromEvenOnceTheFileIsReplaced) {
  EXPECT_EQ(StartedPathOfLink("/opt/qv/qv.exe (deleted)"), "/opt/qv/qv.exe");
  EXPECT_EQ(StartedPathOfLink("/opt/qv/qv.exe"), "/opt/qv/qv.exe");
  EXPECT_EQ(StartedPathOfLink(" (deleted)"), " (deleted)");
  EXPECT_EQ(StartedPathOfLink(""), "");

  char dir[] = "/tmp/qv-started-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string exe = std::string(dir) + "/prog";
  std::filesystem::copy_file("/bin/sleep", exe);
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), "prog", "30", nullptr);
    _exit(127);
  }
  // Replaced as an update replaces it: a new file renamed over the old one.
  for (int i = 0; i < 100 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe") != exe;
       ++i)
    usleep(10000);
  std::filesystem::copy_file("/bin/sleep", exe + ".new");
  std::filesystem::rename(exe + ".new", exe);
  const std::string link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(link, exe + " (deleted)");
  EXPECT_EQ(StartedPathOfLink(link), exe);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(StartedExecutable().empty());
  EXPECT_TRUE(StartedExecutable().ends_with("qv_platform_paths_test")) << StartedExecutable();
}

}  // namespace
}  // namespace qv::platform
