// The VPS keeps the source and build trees at their own paths whichever folder it covers: a
// tree under /tmp (the clone of a CI job, say) is still there inside, its systemctl stand-in
// included, and a program given a /tmp of its own still reaches it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/run_program.h"
#include "support/vps.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// A source tree of its own under /tmp (its own stand-ins and a mark), named by QV_SOURCE_DIR
// while the test runs.
class TreeUnderTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qv-vpstree-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    tree_ = t;
    const char* src = std::getenv("QV_SOURCE_DIR");
    ASSERT_TRUE(src) << "QV_SOURCE_DIR names the source tree";
    saved_ = src;
    fs::create_directories(tree_ + "/tests/fixtures");
    fs::copy(saved_ + "/tests/fixtures/systemd", tree_ + "/tests/fixtures/systemd");
    std::ofstream(tree_ + "/mark") << "the tree's own\n";
    setenv("QV_SOURCE_DIR", tree_.c_str(), 1);
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("QV_SOURCE_DIR", saved_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(tree_, ec);
  }
  std::string tree_, saved_;
};

TEST_F(TreeUnderTmp, StaysAtItsPathInsideTheVpsAndUnderACover) {
  auto trees = TestTrees();
  EXPECT_NE(std::find(trees.begin(), trees.end(), tree_), trees.end());

  auto v = Vps::Start();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  auto& vps = **v;
  EXPECT_EQ(vps.Run({"cat", tree_ + "/mark"}).out, "the tree's own\n");
  // The stand-ins come from the tree, and the VPS's /tmp is still its own.
  EXPECT_EQ(vps.Run({"cmp", "/usr/bin/systemctl", tree_ + "/tests/fixtures/systemd/systemctl"}).status, 0);
  char h[] = "/tmp/qv-vpshost-XXXXXX";
  int fd = mkstemp(h);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string hostOnly = h;
  EXPECT_NE(vps.Run({"test", "-e", hostOnly}).status, 0);
  EXPECT_EQ(vps.Run({"systemctl", "is-active", "nothing"}).out, "inactive\n");

  // A program with a /tmp of its own, as the tests give ssh a /root of its own.
  auto r = RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                       CoverKeepingTrees("/tmp", "mount -t tmpfs tmpfs /tmp") + " && cat " + tree_ +
                           "/mark && ! test -e " + hostOnly});
  unlink(hostOnly.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the tree's own\n");
  // Nothing to keep: the cover alone.
  EXPECT_EQ(CoverKeepingTrees("/nowhere", "true"), "true");
}

}  // namespace
}  // namespace qv::testing
