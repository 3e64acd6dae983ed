/*
 * Checks the path arithmetic, the shared rule loader and the atomic JSON writer against real files
 * under /tmp. Each test that touches the disk owns a TempDir, whose destructor removes whatever
 * the test left. The loader cases share one policy path, so they must clear it between steps, and
 * they capture the log around each call because a rejected file shows only there.
 */
#include "model/fleetfile/fleetfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace qv::fleetfile {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal pointer.
    char tmpl[] = "/tmp/qv-fleetfile-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parents first, since an ofstream does not make directories and would fail
// without a sign here.
void WriteFile(const std::string& path, const std::string& data) {
  std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
  std::ofstream(path) << data;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// readdir gives no fixed order, so the tests compare only directories expected to hold a single
// entry.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Covers both separator styles, a file directly under the root, where the slash must survive, and
// a bare file name, which gives a relative directory.
TEST(FleetFile, Paths) {
  EXPECT_EQ(Dir("C:\\ProgramData\\qv\\config.yaml"), "C:\\ProgramData\\qv\\fleet");
  EXPECT_EQ(SharedPolicyPath("C:\\ProgramData\\qv\\config.yaml"),
            "C:\\ProgramData\\qv\\fleet\\shared-policy.json");
  EXPECT_EQ(Dir("/root/C/ProgramData/qv/config.yaml"), "/root/C/ProgramData/qv/fleet");
  EXPECT_EQ(SharedPolicyPath("/x/config.yaml"), "/x/fleet/shared-policy.json");
  EXPECT_EQ(Dir("/config.yaml"), "/fleet");
  EXPECT_EQ(Dir("config.yaml"), "fleet");
}

TEST(FleetFile, LoadSharedRules) {
  TempDir tmp;
  // The configuration file itself is not created: the loader uses its path only to find the policy
  // beside it.
  std::string cfg = tmp.path() + "/config.yaml";
  std::string policy = SharedPolicyPath(cfg);
  struct Case {
    const char* json;  // nullptr: no file
    std::vector<std::string> direct, proxy;
    bool logged;
  } cases[] = {
      {nullptr, {}, {}, false},
      {R"({"global": true})", {}, {}, false},
      {"null", {}, {}, false},
      {R"({"direct": ["*.corp.example"]})", {"*.corp.example"}, {}, false},
      {R"({"direct": [" a ", "10.0.0.0/8"], "proxy": ["b"], "global": false, "x": 1})",
       {" a ", "10.0.0.0/8"},
       {"b"},
       false},
      {R"({"direct": [], "proxy": null})", {}, {}, false},
      {R"({"direct": "a"})", {}, {}, true},
      {R"({"direct": ["a", 5]})", {}, {}, true},
      {R"({"global": "yes", "direct": ["a"]})", {}, {}, true},
      {"[1]", {}, {}, true},
      {"{not json", {}, {}, true},
  };
  for (const auto& c : cases) {
    // Without this, a case with no file would read the one left by the case before it.
    unlink(policy.c_str());
    if (c.json) WriteFile(policy, c.json);
    base::LogCaptureStart();
    auto rules = LoadSharedRules(cfg);
    std::string log = base::LogCaptureTake();
    const char* label = c.json ? c.json : "(none)";
    // Empty lists stand for two outcomes, nothing to share and a rejected file; the logged flag
    // tells them apart. For ["a", 5] this also proves that the "a" read before the bad element is
    // dropped.
    if (c.direct.empty() && c.proxy.empty()) {
      EXPECT_TRUE(rules.empty()) << label;
    } else {
      ASSERT_EQ(rules.size(), 1u) << label;
      EXPECT_EQ(rules[0].Direct, c.direct) << label;
      EXPECT_EQ(rules[0].Proxy, c.proxy) << label;
      EXPECT_TRUE(rules[0].Via.empty() && rules[0].CIDR.empty());
    }
    if (c.logged)
      EXPECT_NE(log.find("fleet shared rules ignored: " + policy + " is not valid shared-policy JSON"),
                std::string::npos)
          << label << ": " << log;
    else
      EXPECT_EQ(log, "") << label;
  }
  EXPECT_TRUE(LoadSharedRules("").empty());

  // A path that cannot be read as a file.
  unlink(policy.c_str());
  // A directory can be opened for reading, so this reaches the loader's regular file check and not
  // its open failure.
  mkdir(policy.c_str(), 0700);
  base::LogCaptureStart();
  EXPECT_TRUE(LoadSharedRules(cfg).empty());
  EXPECT_NE(base::LogCaptureTake().find("fleet shared rules ignored: " + policy +
                                        " could not be read (read error)"),
            std::string::npos);
  // The name must be free again, or mkfifo fails with EEXIST.
  rmdir(policy.c_str());
  // Nor is a pipe waited on.
  ASSERT_EQ(mkfifo(policy.c_str(), 0600), 0);
  base::LogCaptureStart();
  EXPECT_TRUE(LoadSharedRules(cfg).empty());
  EXPECT_NE(base::LogCaptureTake().find("could not be read (read error)"), std::string::npos);
  // The pipe has to go before the next write, because opening it for writing would block with no
  // reader.
  unlink(policy.c_str());

  // Root bypasses permission bits and would read the file even at mode 0, so the check runs only
  // for other users.
  if (geteuid() != 0) {
    WriteFile(policy, R"({"direct":["a"]})");
    chmod(policy.c_str(), 0);
    base::LogCaptureStart();
    EXPECT_TRUE(LoadSharedRules(cfg).empty());
    EXPECT_NE(base::LogCaptureTake().find("could not be read (permission denied)"), std::string::npos);
  }
}

TEST(FleetFile, WriteJSONAtomic) {
  TempDir tmp;
  std::string path = tmp.path() + "/a/b/fleet/state.json";
  nlohmann::ordered_json v = {{"z", 1}, {"a", {"x<y>&", true}}, {"m", nlohmann::ordered_json::object()}};
  ASSERT_FALSE(WriteJSONAtomic(path, v, 0600));
  EXPECT_EQ(ReadAll(path),
            "{\n  \"z\": 1,\n  \"a\": [\n    \"x\\u003cy\\u003e\\u0026\",\n    true\n  ],\n  \"m\": {}\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((tmp.path() + "/a/b").c_str(), &st), 0);
  // The parents did not exist, so their 0700 comes from the writer and is independent of the
  // file's 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Replacing keeps only the target; the mode passed is applied.
  ASSERT_FALSE(WriteJSONAtomic(path, nlohmann::json{{"b", 2}, {"a", 1}}, 0640));
  // Built as "b" then "a" but read back sorted, because this call takes the plain json overload.
  EXPECT_EQ(ReadAll(path), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(List(tmp.path() + "/a/b/fleet"), std::vector<std::string>{"state.json"});

  // A rename that fails (the target is a non-empty directory) leaves it and no temporary file.
  std::string dirTarget = tmp.path() + "/d/target.json";
  // Writing a file inside the target makes it a non-empty directory, which a rename from a regular
  // file cannot replace.
  WriteFile(dirTarget + "/keep", "x");
  base::Error err = WriteJSONAtomic(dirTarget, nlohmann::json{{"a", 1}}, 0600);
  EXPECT_TRUE(err);
  // The parent holding just the target shows that the temporary file was removed after the
  // failure.
  EXPECT_EQ(List(tmp.path() + "/d"), std::vector<std::string>{"target.json"});
  EXPECT_EQ(ReadAll(dirTarget + "/keep"), "x");
}

}  // namespace
}  // namespace qv::fleetfile
