#include "core/localsettings/localsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/atomic_file.h"

namespace qv::localsettings {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-settings-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/state/settings.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir + "/state");
    ASSERT_FALSE(base::WriteFileAtomic(path, text, 0600));
  }
  std::string Read() { return *base::ReadFile(path); }
  std::string dir, path;
};

TEST_F(SettingsFile, MissingOrEmptyObjectMeansDefaults) {
  auto s = Load(path);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->AutoUpdateOn());
  EXPECT_FALSE(s->ServersAutoSwitch);
  Write("{}");
  s = Load(path);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->AutoUpdateOn());
  EXPECT_FALSE(s->AutoUpdate.has_value());
}

TEST_F(SettingsFile, UpdateCreatesTheDirectoryAndKeepsFalseAutoUpdate) {
  ASSERT_FALSE(Update(path, [](Settings& s) { s.AutoUpdate = false; }));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(Update(path, [](Settings& s) { s.ServersAutoSwitch = true; }));
  EXPECT_EQ(Read(), "{\n  \"auto_update\": false,\n  \"servers_auto_switch\": true\n}");
  ASSERT_FALSE(Update(path, [](Settings& s) { s.ServersAutoSwitch = false; }));
  EXPECT_EQ(Read(), "{\n  \"auto_update\": false\n}");
}

TEST_F(SettingsFile, UnknownKeysAreReadPastButNotKept) {
  Write(R"({"metered_network":"on","extra":[1],"tunnel_probe":"legacy"})");
  auto s = Load(path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->MeteredNetwork, "on");
  EXPECT_EQ(s->TunnelProbe, "legacy");
  ASSERT_FALSE(Update(path, [](Settings&) {}));
  EXPECT_EQ(Read(), "{\n  \"metered_network\": \"on\",\n  \"tunnel_probe\": \"legacy\"\n}");
}

TEST_F(SettingsFile, ABadFieldFailsTheLoadAndTheUpdateLeavesTheFile) {
  for (std::string text : {R"({"auto_update":"yes"})", R"({"metered_network":1})", "{not json", "[]"}) {
    Write(text);
    auto s = Load(path);
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_TRUE(Update(path, [](Settings& s) { s.AutoUpdate = true; })) << text;
    EXPECT_EQ(Read(), text);
  }
}

}  // namespace
}  // namespace qv::localsettings
