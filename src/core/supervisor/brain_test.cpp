/*
 * Runs the first build and the rebuild against real files in a temporary directory and asks the
 * resulting routers what they match. Each test writes the lists, configuration or shared rules it
 * needs, then checks the router and, where they matter, side effects such as seeded files and log
 * lines. The last test also follows a good rebuild with a failing one.
 */
#include "core/supervisor/brain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "core/supervisor/brain_internal.h"
#include "core/supervisor/startfailure.h"

namespace qv::supervisor {
namespace {

// Dereferences the parse result unchecked, so pass valid address literals only.
base::IPAddr A(const char* s) {
  return *base::IPAddr::Parse(s);
}

class Brain : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/qv-brain-XXXXXX";
    dir = mkdtemp(tmpl);
    // Only named here, not created, so a test can tell whether a build made it.
    cfg.DataDir = dir + "/data";
    base::LogCaptureStart();
  }
  void TearDown() override {
    base::LogCaptureTake();
    std::filesystem::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string dir;
  config::Config cfg;
  Options opts;
};

TEST_F(Brain, SplitModeSeedsTheDataDirectoryAndReadsEveryLine) {
  auto b = buildSplitBrain(cfg, opts);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->userList);
  EXPECT_TRUE(std::filesystem::exists(cfg.DataDir + "/china_domain.txt"));
  EXPECT_FALSE(b->router->GlobalProxy);

  // Counts as three lines: the domain, the comment and the blank one. The final newline adds none,
  // and the match below needs the carriage return gone.
  Write("d.txt", "cn.example\r\n# comment\n\n");
  opts.ChinaDomainPath = dir + "/d.txt";
  // A configured but missing file is not replaced by the seeded list: it gives zero lines and a
  // log entry.
  cfg.Lists.ChinaCIDR = dir + "/missing.txt";
  b = buildSplitBrain(cfg, opts);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->userList);
  EXPECT_EQ(b->domainLines, 3u);
  EXPECT_EQ(b->cidrLines, 0u);
  EXPECT_TRUE(b->router->ChinaDomain->Match("www.cn.example"));
  EXPECT_NE(base::LogCaptureTake().find("could not read the list " + dir + "/missing.txt (ignored): "),
            std::string::npos);
}

TEST_F(Brain, GlobalModeReadsNoList) {
  cfg.Global = true;
  // The list exists and is named, yet global mode must neither read it nor set userList.
  opts.ChinaDomainPath = dir + "/d.txt";
  Write("d.txt", "cn.example\n");
  auto b = buildSplitBrain(cfg, opts);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->router->GlobalProxy);
  EXPECT_FALSE(b->userList);
  EXPECT_EQ(b->domainLines + b->cidrLines, 0u);
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir));
}

TEST_F(Brain, SharedRulesComeFromBesideTheConfiguration) {
  Write("config.yaml", "");
  // Found through opts.ConfigPath, in the fleet directory beside the configuration file, although
  // cfg itself is passed in directly.
  Write("fleet/shared-policy.json", R"({"direct":["shared.example"],"proxy":["8.8.8.8"]})");
  opts.ConfigPath = dir + "/config.yaml";
  cfg.Global = true;
  auto b = buildSplitBrain(cfg, opts);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->router->SharedDirect->Match("a.shared.example"));
  EXPECT_TRUE(b->router->SharedProxyIP->Contains(A("8.8.8.8")));
}

TEST_F(Brain, RebuildReadsTheEditedFileAndTheDataDirectoryLists) {
  Write("config.yaml",
        "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\nrules:\n    - direct: [\"edited.example\"]\n");
  Write("data/china_domain.txt", "  cn.example\r\nother.cn\n");
  Write("data/china_cidr4.txt", "1.0.1.0/24\n");
  opts.ConfigPath = dir + "/config.yaml";
  // No such file is written: a rebuild that used this path would find no domains, and the match on
  // x.other.cn would fail.
  opts.ChinaDomainPath = dir + "/ignored.txt";
  std::shared_ptr<const route::Router> stored;
  RouterRebuilder rb(cfg, false, opts,
                     [&](std::shared_ptr<const route::Router> r) { stored = std::move(r); });
  ASSERT_FALSE(rb.RebuildAndStore());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->UserDirect->Match("edited.example"));
  EXPECT_TRUE(stored->ChinaDomain->Match("x.other.cn"));
  EXPECT_TRUE(stored->ChinaCIDR->Contains(A("1.0.1.9")));

  auto before = stored;
  // The unclosed bracket makes the parse fail. Comparing pointers then shows that the old router
  // itself stayed in place, not an equal new one.
  Write("config.yaml", "server: [\n");
  EXPECT_TRUE(rb.RebuildAndStore());
  EXPECT_EQ(stored, before);
}

}  // namespace
}  // namespace qv::supervisor
