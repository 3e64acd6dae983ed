/*
 * Checks the merge rules on in-memory states first, then runs the reader, the writer and the
 * once-per-round recorder against real files. Observation times in the merge and writer tests come
 * from one helper, so the integers passed to it decide which sample is newer. The file tests work
 * in directories named after the process id and remove them at the end.
 */
#include "guardian/throughput/throughput.h"
#include "guardian/throughput/throughput_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace qv::throughput {
namespace {

// At(5) is earlier than At(10); two calls with the same number give equal times, which the tie and
// duplicate cases depend on.
base::Time At(int s) {
  return base::Time{} + std::chrono::seconds(1700000000 + s);
}

TEST(Merge, NewerObservationsWinOlderAndEqualOnesAreIgnored) {
  State s;
  // The padded name is found under "hk" below, so merging trims the name before using it as a key.
  EXPECT_TRUE(mergeThroughput(s, " hk ", 100, At(10)));
  EXPECT_EQ(s.Servers.count("hk"), 1u);
  EXPECT_FALSE(mergeThroughput(s, "hk", 100, At(10)));  // the same
  EXPECT_FALSE(mergeThroughput(s, "hk", 900, At(5)));   // older
  EXPECT_TRUE(mergeThroughput(s, "hk", 50, At(11)));    // newer, lower peak
  EXPECT_EQ(s.Servers["hk"].PeakBPS, 50);
  // Three refused samples: a name that is blank after trimming, a peak of zero and an unset time.
  EXPECT_FALSE(mergeThroughput(s, "  ", 1, At(12)));
  EXPECT_FALSE(mergeThroughput(s, "x", 0, At(12)));
  EXPECT_FALSE(mergeThroughput(s, "x", 1, base::ZeroTime()));
}

TEST(Merge, TheThirtyThirdServerEvictsTheOldestTiesByName) {
  State s;
  // These 31 entries are observed at At(100) to At(130), and b-old fills place 32. a-old is the
  // 33rd and shares At(1) with b-old, so the name decides and a-old goes. Its merge still returns
  // true although the new entry itself is evicted.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(mergeThroughput(s, base::Sprintf("s%02d", i), 1, At(100 + i)));
  ASSERT_TRUE(mergeThroughput(s, "b-old", 1, At(1)));
  ASSERT_TRUE(mergeThroughput(s, "a-old", 1, At(1)));
  EXPECT_EQ(s.Servers.size(), 32u);
  EXPECT_EQ(s.Servers.count("a-old"), 0u);
  EXPECT_EQ(s.Servers.count("b-old"), 1u);
}

TEST(Record, AWrongSchemaIsReplacedAndStillReported) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-throughput-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "throughput-history.json").string();
  std::ofstream(path) << R"({"schema_version":2,"servers":{}})";
  EXPECT_EQ(loadThroughputState(path).error().Message(), "throughput history schema 2 (want 1)");
  // The returned error is that of the read, not of the write; the load below succeeds because the
  // file was replaced.
  EXPECT_EQ(recordThroughput(path, "hk", 1234, At(3)).Message(), "throughput history schema 2 (want 1)");
  auto s = loadThroughputState(path);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Servers["hk"].PeakBPS, 1234);
  EXPECT_EQ(s->Servers["hk"].ObservedAt, At(3));
  EXPECT_FALSE(recordThroughput(path, "hk", 1234, At(3)));  // unchanged: nothing written, no error
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

TEST(RecordOnce, OnlyTheOneServerOnTheReportedHostIsRecorded) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-throughput-once-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cfg = (dir / "config.yaml").string(), hist = (dir / "history.json").string();
  // The host is spliced between two raw string pieces, so the spaces in " HK.example " reach the
  // JSON unchanged.
  auto report = [](const std::string& host) {
    return [host](const base::Context&) -> base::Result<std::string> {
      return R"({"server":")" + host + R"(","peak_bps":5000,"peak_at":"2026-01-02T03:04:05.5Z"})";
    };
  };
  std::ofstream(cfg) << "servers:\n"
                        "    - name: hk\n"
                        "      link: ss://YWVzLTEyOC1nY206cHc@hk.example:8388\n"
                        "    - name: jp1\n"
                        "      link: ss://YWVzLTEyOC1nY206cHc@jp.example:8388\n"
                        "    - name: jp2\n"
                        "      link: ss://YWVzLTEyOC1nY206cHc@JP.example:9000\n"
                        "current: hk\n";
  // jp1 and jp2 differ in port and in the case of the host, yet both match, so the peak belongs to
  // no single server.
  RecordThroughputOnce(cfg, hist, report("jp.example"));
  EXPECT_FALSE(std::filesystem::exists(hist)) << "two servers share the host";
  RecordThroughputOnce(cfg, hist, report(" HK.example "));
  auto s = loadThroughputState(hist);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->Servers.size(), 1u);
  EXPECT_EQ(s->Servers["hk"].PeakBPS, 5000);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::throughput
