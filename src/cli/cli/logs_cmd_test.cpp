#include "cli/cli/logs_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/json.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

struct Root {
  std::string path;
  Root() {
    char t[] = "/tmp/qv-logs-test-XXXXXX";
    path = mkdtemp(t);
    setenv("QV_PLATFORM_ROOT", path.c_str(), 1);
  }
  ~Root() {
    unsetenv("QV_PLATFORM_ROOT");
    unsetenv("QV_LOG_ARCHIVE_DIR");
    fs::remove_all(path);
  }
};

TEST(LogArchive, PruneKeepsTheNewestTwelveAndTouchesNothingElse) {
  Root r;
  for (int i = 10; i < 23; ++i)
    fs::create_directories(r.path + "/a/qv-logs-20261201-0000" + std::to_string(i) + ".000000000");
  fs::create_directories(r.path + "/a/qv-logs-unrelated-keep-me");  // sorts last: among the newest
  fs::create_directories(r.path + "/a/other");
  std::ofstream(r.path + "/a/qv-logs-file");
  ASSERT_FALSE(PruneLogArchives(r.path + "/a", 12));
  EXPECT_FALSE(fs::exists(r.path + "/a/qv-logs-20261201-000010.000000000"));
  EXPECT_FALSE(fs::exists(r.path + "/a/qv-logs-20261201-000011.000000000"));
  EXPECT_TRUE(fs::exists(r.path + "/a/qv-logs-20261201-000012.000000000"));
  EXPECT_TRUE(fs::exists(r.path + "/a/other"));
  EXPECT_TRUE(fs::exists(r.path + "/a/qv-logs-file"));
  EXPECT_FALSE(PruneLogArchives(r.path + "/missing", 12));
}

TEST(LogArchive, RecoverySnapshotIsRedacted) {
  Root r;
  guardianapi::RecoverySnapshot s = guardianapi::IdleRecoverySnapshot();
  s.State = "failed";
  s.Stage = "core_recovery";
  s.LastErrorCode = "weird_internal_code";
  s.Detail = "dial 203.0.113.7:443: refused";
  ASSERT_FALSE(PersistRecoverySnapshot(r.path + "/recovery.json", s));
  auto j = base::ParseJson(base::ReadFile(r.path + "/recovery.json").value_or(""));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["last_error_code"], "recovery_failed");
  EXPECT_FALSE(j->contains("detail"));
  struct stat st {};
  stat((r.path + "/recovery.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogArchive, AutomaticArchiveRecordsOnlyWhetherTheCommandFailed) {
  Root r;
  setenv("QV_LOG_ARCHIVE_DIR", (" " + r.path + "/auto ").c_str(), 1);
  struct Case {
    base::Error err;
    const char* want;  // command-error.txt, or nullptr for none
  } cases[] = {
      {base::New("dial 203.0.113.7:443: no route"), "client command failed\n"},
      {base::Wrap(base::ErrDeadlineExceeded, "waiting for protected"), "context deadline exceeded\n"},
      {base::Error(), nullptr},
  };
  for (const auto& c : cases) {
    AutoArchiveAfterClientCommand("up", c.err, true);
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(r.path + "/auto")) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    ASSERT_FALSE(dirs.empty());
    fs::path newest = dirs.back();
    std::string meta = base::ReadFile((newest / "meta.txt").string()).value_or("");
    EXPECT_TRUE(std::regex_match(
        meta,
        std::regex("created_at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)\n"
                   "version=v0\\.5\\.22[^\n]*\nreason=up\n")))
        << meta;
    if (c.want)
      EXPECT_EQ(base::ReadFile((newest / "command-error.txt").string()).value_or(""), c.want);
    else
      EXPECT_FALSE(fs::exists(newest / "command-error.txt"));
    // The command's own text never enters the archive.
    for (const auto& f : fs::directory_iterator(newest))
      EXPECT_EQ(base::ReadFile(f.path().string()).value_or("").find("203.0.113.7"), std::string::npos)
          << f.path();
  }
}

}  // namespace
}  // namespace qv::cli
