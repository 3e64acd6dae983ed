/*
 * Takes one record file through its life in a temporary folder: missing, written, read back,
 * malformed, rewritten and discarded. The steps share the same path and each relies on the state
 * the one before left, so their order matters. A second test samples the list of known codes.
 */
#include "diag/corestartfailure/corestartfailure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"

namespace qv::corestartfailure {
namespace {

namespace fs = std::filesystem;

TEST(CoreStartFailure, WriteReadDiscard) {
  // The process id keeps parallel runs apart; remove_all clears what an earlier run with the same
  // id may have left.
  fs::path dir = fs::temp_directory_path() / ("qv-csf-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = dir / "core-start-failure.json";

  auto missing = Read(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  auto at = *base::ParseRFC3339("2026-03-04T05:06:07.25Z");
  ASSERT_FALSE(Write(path, 1, 4321, at, "hijack_failed"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = Read(path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->PID, 4321);
  EXPECT_EQ(r->At, at);
  EXPECT_EQ(r->Code, "hijack_failed");

  // want is compared as a prefix, because the tail of a parse error comes from the JSON layer or
  // names the field.
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"schema_version":2,"pid":1,"code":"x"})", "core start failure record: unknown schema version: 2"},
      {R"({"pid":1})", "core start failure record: unknown schema version: 0"},
      {"{", "parse core start failure record: "},
      {R"({"schema_version":1,"pid":"12"})", "parse core start failure record: "},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    auto bad = Read(path);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message().rfind(c.want, 0), 0u) << bad.error().Message();
  }
  // The loop leaves a record with a mistyped pid behind, so one with another schema is written
  // again to check the error's identity and not just its text.
  std::ofstream(path) << R"({"schema_version":2,"pid":1,"code":"x"})";
  EXPECT_TRUE(base::Is(Read(path).error(), ErrUnknownSchemaVersion));

  // The time goes out in the writer's local offset and reads back as the same instant.
  ASSERT_FALSE(Write(path, 1, 1, at, "other"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::time_t tt = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char local[32];
  std::strftime(local, sizeof local, "%Y-%m-%dT%H:%M:%S.25", &tm);
  // The search text stops before the offset, so the check holds in whatever time zone the test
  // runs. It also pins the trimmed ".25" fraction.
  EXPECT_NE(text.find(std::string("\"at\":\"") + local), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(Read(path)->At, at);

  // A folder that is not there: the temporary file cannot be made.
  base::Error noDir = Write((dir / "missing" / "r.json").string(), 1, 1, at, "other");
  EXPECT_EQ(noDir.Message().rfind("create core start failure record: ", 0), 0u) << noDir.Message();

  // Three neighbours of the record: a file with the prefix must go, while a directory with the
  // prefix and a file without it must stay.
  std::ofstream(dir / ".core-start-failure-abc") << "x";
  fs::create_directories(dir / ".core-start-failure-dir");
  std::ofstream(dir / "other") << "x";
  ASSERT_FALSE(Discard(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / ".core-start-failure-abc"));
  EXPECT_TRUE(fs::exists(dir / ".core-start-failure-dir"));
  EXPECT_TRUE(fs::exists(dir / "other"));
  // The record is already gone, so this shows that a second removal succeeds.
  EXPECT_FALSE(Remove(path));
  fs::remove_all(dir);
}

TEST(CoreStartFailure, KnownCodesAreExactlyTheCoresOwn) {
  for (const char* c :
       {"tunnel_unreachable", "tunnel_unhealthy_undetermined_udp_transport", "config_unreadable", "other"})
    EXPECT_TRUE(IsKnownCode(c)) << c;
  // Near misses: an added prefix, a different case, a shortened code and a trailing space each
  // have to fail.
  for (const char* c : {"", "core_other", "Other", "tunnel_unhealthy", "other "})
    EXPECT_FALSE(IsKnownCode(c)) << c;
}

}  // namespace
}  // namespace qv::corestartfailure
