// A program the test runs as another user reaches the build's trees even when they sit behind
// a folder only root may pass (a clone under /root), and nothing else behind that folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/rig.h"
#include "support/run_program.h"
#include "support/trees.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 65534;

// /tmp/qv-barred-*/ (0700) holds a build tree of its own with a program in it, named by
// QV_BINARY_DIR before the way is first worked out, and a file beside the tree.
class BarredTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char t[] = "/tmp/qv-barred-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    barred_ = t;
    ASSERT_EQ(::chmod(barred_.c_str(), 0700), 0);
    tree_ = barred_ + "/clone/build";
    fs::create_directories(tree_);
    fs::permissions(barred_ + "/clone", fs::perms(0755));
    fs::permissions(tree_, fs::perms(0755));
    program_ = tree_ + "/hello";
    std::ofstream(program_) << "#!/bin/sh\necho hello from $(id -u)\n";
    fs::permissions(program_, fs::perms(0755));
    std::ofstream(barred_ + "/beside") << "root's own\n";
    setenv("QV_BINARY_DIR", tree_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(barred_, ec);
  }
  void SetUp() override {
    if (::geteuid() != 0) QV_RIG_UNAVAILABLE("another user's programs need root to start");
  }
  static std::vector<std::string> asStranger(std::vector<std::string> argv) {
    std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }
  static inline std::string barred_, tree_, program_;
};

TEST_F(BarredTree, TheWayNamesTheFolderThatBarsIt) {
  const auto& way = TheWayToTrees();
  EXPECT_NE(std::find(way.barred.begin(), way.barred.end(), barred_), way.barred.end());
  EXPECT_NE(std::find(way.kept.begin(), way.kept.end(), tree_), way.kept.end());
}

TEST_F(BarredTree, ForkedSpawnedAndShellRunsReachTheTreeAndNothingBesideIt) {
  // Without the way the program cannot even start: what the rest shows is not vacuous.
  auto plain = RunProgram(asStranger({program_}));
  EXPECT_NE(plain.status, 0) << plain.out;

  auto forked = RunProgram({program_}, {.uid = kStranger});
  EXPECT_EQ(forked.status, 0) << forked.err;
  EXPECT_EQ(forked.out, "hello from 65534\n");

  auto spawned = RunProgram(WithTheWayOpen(asStranger({program_})));
  EXPECT_EQ(spawned.status, 0) << spawned.err;
  EXPECT_EQ(spawned.out, "hello from 65534\n");

  auto shell =
      RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                  OpenTheWayCommand() + " && exec setpriv --reuid=65534 --regid=65534 --clear-groups " +
                      ShellQuote(program_)});
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out, "hello from 65534\n");

  // What lies beside the tree stays out of reach, and the folder keeps its mode for everyone else.
  auto beside = RunProgram({"/bin/cat", barred_ + "/beside"}, {.uid = kStranger});
  EXPECT_NE(beside.status, 0) << beside.out;
  EXPECT_EQ(beside.out, "");
  struct stat st {};
  ASSERT_EQ(::stat(barred_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Slurp("/proc/self/mountinfo").find(" " + barred_ + " "), std::string::npos);
  EXPECT_EQ(Slurp(barred_ + "/beside"), "root's own\n");
}

}  // namespace
}  // namespace qv::testing
