#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace qv::platform
