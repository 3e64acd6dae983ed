/*
 * Runs the runtime layout against real folders and symlinks in a temporary directory. The fixture
 * makes a fresh root for each test and fills in version folders on demand; the tests then switch,
 * break or loosen that layout and check the exact version or the start of the error text. The last
 * test redirects the platform root through an environment variable, and part of it needs to run as
 * root.
 */
#include "install/runtimedir/runtimedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::runtimedir {
namespace {

namespace fs = std::filesystem;

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-runtime-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Passing withExe as false leaves a folder with metadata but no executable, the state both
  // SwitchCurrent and Current must refuse. The version in release.json is the last path component,
  // so a nested name such as "a/b/v9.9.9" still yields "v9.9.9".
  void Version(const std::string& name, bool withExe = true) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "release.json")
        << R"({"schema_version":1,"version":")" << fs::path(name).filename().string()
        << R"(","platform":"windows/amd64","assets":{"qv":")" << std::string(64, 'A') << R"("}})";
    if (withExe) std::ofstream(root_ / name / "qv") << "exe";
  }
  fs::path root_;
};

TEST_F(RuntimeDirTest, SwitchAndReadCurrent) {
  EXPECT_TRUE(base::Is(Current(root_).error(), ErrNotInstalled()));
  Version("v1.0.0");
  Version("v1.0.1");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the switch
  // succeeded.
  ASSERT_FALSE(SwitchCurrent(root_, "v1.0.0"));
  ASSERT_FALSE(SwitchCurrent(root_, "v1.0.1"));
  auto cur = Current(root_);
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  EXPECT_EQ(cur->first.Version, "v1.0.1");
  EXPECT_EQ(cur->second, (root_ / "v1.0.1").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".current-next")));
}

TEST_F(RuntimeDirTest, RefusedSwitchesTouchNothing) {
  Version("v1.0.0");
  ASSERT_FALSE(SwitchCurrent(root_, "v1.0.0"));
  for (std::string bad : {"..", "current", ".hidden", "a/b", ""})
    EXPECT_EQ(SwitchCurrent(root_, bad).Message(), "runtime version name \"" + bad + "\" invalid") << bad;
  Version("v2.0.0", false);
  EXPECT_EQ(SwitchCurrent(root_, "v2.0.0").Message().rfind("runtime version \"v2.0.0\" not installed: ", 0), 0u);
  // The link still names v1.0.0 after six refused switches, because the checks run before anything
  // on disk is changed.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "v1.0.0");
}

TEST_F(RuntimeDirTest, BrokenLayouts) {
  // A link to itself can still be read, since readlink returns its text without following it; the
  // name check is what rejects it.
  fs::create_symlink("current", root_ / "current");
  EXPECT_EQ(Current(root_).error().Message().rfind("runtime current link invalid: ", 0), 0u);
  fs::remove(root_ / "current");
  fs::create_directories(root_ / "v3");
  fs::create_symlink("v3", root_ / "current");
  EXPECT_EQ(Current(root_).error().Message().rfind("runtime metadata unreadable: ", 0), 0u);
  // Adds the metadata that the previous step lacked but no executable, so the failure moves on to
  // the next check in Current.
  Version("v3", false);
  EXPECT_EQ(Current(root_).error().Message().rfind("runtime executable missing: ", 0), 0u);
}

// A layout in a folder that someone other than the administrator can write is not consulted.
TEST_F(RuntimeDirTest, OnlyAnAdministratorsLayoutCounts) {
  ::setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
  fs::path rt = root_ / "Library/Application Support/qv/runtime";
  fs::create_directories(rt);
  // Sets the modes explicitly so the umask can't decide the result. The loop stops short of root_
  // because TrustedCurrent checks only the folders below the platform root.
  for (fs::path p = rt; p != root_; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  Version("Library/Application Support/qv/runtime/v9.9.9");
  ASSERT_FALSE(SwitchCurrent(rt.string(), "v9.9.9"));
  // The folders belong to whoever runs the test, so the layout can be accepted only under uid 0.
  if (::geteuid() == 0) {
    EXPECT_EQ(CurrentVersion(), "v9.9.9");
    EXPECT_EQ(GuardianExecutable(), (rt / "current/qv").string());
  }
  ::chmod((root_ / "Library/Application Support").c_str(), 0777);
  // For root, the 0777 folder is what turns the answer empty; for other users the ownership check
  // already did.
  EXPECT_EQ(CurrentVersion(), "");
  EXPECT_EQ(GuardianExecutable(), root_.string() + "/C/Program Files/qv/qv.exe");
  ::unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
}  // namespace qv::runtimedir
