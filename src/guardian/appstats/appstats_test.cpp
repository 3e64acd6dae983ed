// The two stores against files on disk, with the clock moved by hand.
#include "guardian/appstats/appstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace qv::appstats {
namespace {

using namespace std::chrono_literals;

// Gives each test a directory of its own and a clock that stands still until the test moves now_.
class Stores : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-appstats-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A missing file reads as an empty string, so a failed write shows up as a mismatch.
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Captures the fixture, not the time: adding to now_ also moves the clock of stores already
  // built.
  std::function<base::Time()> Clock() {
    return [this] { return now_; };
  }
  // The hour that began the given number of hours before the current one, in the seconds that
  // Count and the file use.
  int64_t Hour(int ago = 0) { return appattr::HourOf(now_) - 3600LL * ago; }
  // Uses one string as key and as display name, for an application not in the background.
  appattr::FanoutCount Count(const std::string& app, int64_t hour, int n) {
    return {app, app, false, hour, n};
  }

  std::string dir_;
  // Divisible by 3600 (500,000 hours), so tests start exactly on an hour.
  base::Time now_ = base::Time(std::chrono::seconds(1'800'000'000));
};

TEST_F(Stores, SeenAppsTakesABaselineThenReportsNewcomersForTenMinutes) {
  std::string path = dir_ + "/seen-apps.json";
  SeenApps seen(path, Clock());
  // A call without names must not use up the baseline; the next call still gets it.
  EXPECT_TRUE(seen.Observe({})->empty());
  EXPECT_FALSE(std::filesystem::exists(path));              // nothing recorded, still no file
  EXPECT_TRUE(seen.Observe({"a", "b", "a", ""})->empty());  // the baseline
  // The repeated "a" is stored once and the empty name not at all; 0 marks both as there from the
  // start.
  EXPECT_EQ(Read("seen-apps.json"), R"({"version":1,"first_seen":{"a":0,"b":0}})");
  now_ += 60s;
  // "c" is first seen here, at 60 s. The checks that follow come 600 s and 601 s after that, one
  // on each side of the limit.
  EXPECT_EQ(*seen.Observe({"a", "c", "c"}), std::vector<std::string>{"c"});
  now_ += 600s;
  EXPECT_EQ(*seen.Observe({"c", "b"}), std::vector<std::string>{"c"});  // 600 s: still new
  now_ += 1s;
  EXPECT_TRUE(seen.Observe({"c"})->empty());
  // Another process reading the same file starts from it.
  SeenApps again(path, Clock());
  EXPECT_TRUE(again.Observe({"a", "b", "c"})->empty());

  std::ofstream(path) << "{broken";
  SeenApps broken(path, Clock());
  EXPECT_FALSE(broken.Observe({"a"}).ok());
  EXPECT_FALSE(broken.Observe({"a"}).ok());  // every call until mended
  // The damaged file must stay as it is. AppFanoutStore differs here: it starts empty and
  // overwrites such a file at its next write.
  EXPECT_EQ(Read("seen-apps.json"), "{broken");
}

TEST_F(Stores, FanoutKeepsTheHighestCountOfRecentHoursWithinTheLimits) {
  base::LogCaptureStart();
  AppFanoutStore store(dir_ + "/app-fanout.json", Clock());
  // An Error tests true when there is one, so ASSERT_FALSE means success. Of the five counts,
  // "old" is 31 days back against a retention of 30, one has no key and "z" is zero; only "b" and
  // "a" remain.
  ASSERT_FALSE(
      store.Record("domain", {Count("b", Hour(), 5), Count("a", Hour(1), 7), Count("old", Hour(31 * 24), 9),
                              Count("", Hour(), 3), Count("z", Hour(), 0)}));
  ASSERT_FALSE(store.Record("domain", {Count("b", Hour(), 4)}));  // lower: nothing changes
  ASSERT_FALSE(store.Record("ip", {Count("b", Hour(), 2)}));
  // The list is empty, yet the unknown series is still refused.
  EXPECT_EQ(store.Record("port", {}).Message(), "unknown fanout series \"port\"");
  ASSERT_FALSE(store.Flush());
  std::string h0 = std::to_string(Hour()), h1 = std::to_string(Hour(1));
  // "a" comes first although "b" was recorded first, and "a" has no "ip" member because nothing
  // was recorded for it there. The 4 has not replaced the 5.
  EXPECT_EQ(Read("app-fanout.json"),
            R"({"version":1,"apps":[{"app_key":"a","app_name":"a","is_background":false,"domain":{")" + h1 +
                R"(":7}},{"app_key":"b","app_name":"b","is_background":false,"domain":{")" + h0 +
                R"(":5},"ip":{")" + h0 + R"(":2}}]})");

  std::vector<appattr::FanoutCount> many;
  // "a" and "b" already hold two of the 1024 places, so 1022 of these fit, app0 to app1021, and
  // the other 78 are passed over.
  for (int i = 0; i < 1100; ++i) many.push_back(Count("app" + std::to_string(i), Hour(), 1));
  ASSERT_FALSE(store.Record("domain", many));
  ASSERT_FALSE(store.Record("domain", {Count("b", Hour(), 6)}));  // an existing one still updates
  ASSERT_FALSE(store.Flush());
  AppFanoutStore reread(dir_ + "/app-fanout.json", Clock());
  EXPECT_TRUE(reread.Summary().Tracked);
  EXPECT_NE(Read("app-fanout.json").find(R"("app_key":"app1021")"), std::string::npos);
  EXPECT_EQ(Read("app-fanout.json").find(R"("app_key":"app1022")"), std::string::npos);  // 1024 in all
  EXPECT_NE(Read("app-fanout.json").find("\"" + h0 + "\":6"), std::string::npos);
}

TEST_F(Stores, FanoutFlushesEveryFiveMinutesOrWhenTheHourTurns) {
  AppFanoutStore store(dir_ + "/app-fanout.json", Clock());
  // Integer division rounds down to the hour. Starting a minute in leaves room for the 100 s step
  // within the same hour.
  now_ = base::Time(std::chrono::seconds(1'800'000'000 / 3600 * 3600 + 60));  // a minute into an hour
  // Deletes the file after looking, so a later call reports only a newer write. The store does not
  // miss it: it works from memory once loaded.
  auto wrote = [&] {
    bool w = std::filesystem::exists(dir_ + "/app-fanout.json");
    std::filesystem::remove(dir_ + "/app-fanout.json");
    return w;
  };
  ASSERT_FALSE(store.Record("domain", {Count("a", Hour(), 1)}));
  // Nothing has been written yet, so the 300 s spacing does not apply.
  ASSERT_FALSE(store.MaybeFlush());
  EXPECT_TRUE(wrote());
  now_ += 100s;
  ASSERT_FALSE(store.Record("domain", {Count("a", Hour(), 2)}));
  ASSERT_FALSE(store.MaybeFlush());
  EXPECT_FALSE(wrote());  // 100 s later, same hour
  now_ += 3500s;          // the next hour
  // Nothing new was recorded: this writes the 2 held back above. By now 3600 s have passed since
  // the last write, so its age would allow it as well.
  ASSERT_FALSE(store.MaybeFlush());
  EXPECT_TRUE(wrote());
  ASSERT_FALSE(store.MaybeFlush());
  EXPECT_FALSE(wrote());  // clean
}

TEST_F(Stores, FanoutFlagsAreOrderedAndAnUnreadableFileIsNotTracked) {
  AppFanoutStore store(dir_ + "/app-fanout.json", Clock());
  auto bg = [&](const std::string& app, int n) { return appattr::FanoutCount{app, app, true, Hour(), n}; };
  // "b" goes in before "a" with the same count, so the expected order has to come from the sort.
  ASSERT_FALSE(store.Record("domain", {bg("b", 400), bg("a", 400), bg("c", 900)}));
  ASSERT_FALSE(store.Record("ip", {bg("a", 400)}));
  auto s = store.Summary();
  ASSERT_TRUE(s.Tracked);
  std::vector<std::string> order;
  for (const auto& f : s.Flags) order.push_back(f.App + "/" + f.Mode);
  // 900 leads. The three flags at 400 are ordered by name, and the two of "a" by mode.
  EXPECT_EQ(order, (std::vector<std::string>{"c/domain", "a/domain", "a/ip", "b/domain"}));

  std::filesystem::create_directory(dir_ + "/dir.json");  // reads fail: not a file
  AppFanoutStore unreadable(dir_ + "/dir.json", Clock());
  EXPECT_FALSE(unreadable.Summary().Tracked);
  // True means an error here: Record refuses to collect on top of a file it could not read.
  EXPECT_TRUE(unreadable.Record("domain", {Count("a", Hour(), 1)}));

  // Readable but not valid JSON, unlike the directory above: this is logged, and the store counts
  // as tracked.
  std::ofstream(dir_ + "/bad.json") << "[1,2";
  base::LogCaptureStart();
  AppFanoutStore bad(dir_ + "/bad.json", Clock());
  EXPECT_TRUE(bad.Summary().Tracked);  // started empty
  EXPECT_NE(base::LogCaptureTake().find("guardian_app_fanout_unreadable_restarting"), std::string::npos);
}

TEST_F(Stores, CollectorFallsBackToTheSocketTableAndLogsARepeatedErrorOnce) {
  AppFanoutStore store(dir_ + "/app-fanout.json", Clock());
  int sockets = 0;
  // The interval is zero because the test calls Tick itself and never Run. The first source fails
  // on every tick, so each one turns to the socket table.
  AppFanoutCollector c(
      {&store, 0s, Clock(),
       [] { return base::Result<std::vector<appattr::FanoutCount>>(base::New("no counts")); },
       [&]() -> base::Result<std::vector<SocketAppRemotes>> {
         // The first call returns addresses; later ones fail with the same message.
         if (++sockets > 1) return base::New("socket table gone");
         return std::vector<SocketAppRemotes>{{"app", false, {"192.0.2.1", "192.0.2.2", "192.0.2.1"}}};
       }});
  base::LogCaptureStart();
  c.Tick();
  // Three remotes with one repeated give 2. The file exists after a single tick because a first
  // write does not wait.
  EXPECT_NE(Read("app-fanout.json").find(R"("ip":{")" + std::to_string(Hour()) + R"(":2})"),
            std::string::npos)
      << Read("app-fanout.json");
  c.Tick();
  c.Tick();
  std::string log = base::LogCaptureTake();
  // The first and the last match are at the same place, so the message occurs at most once. Both
  // searches would also agree if it were absent, which the next check rules out.
  EXPECT_EQ(log.find("guardian_app_fanout_failed err=socket table gone"),
            log.rfind("guardian_app_fanout_failed err=socket table gone"));
  EXPECT_NE(log.find("guardian_app_fanout_failed"), std::string::npos);
  // The two failed ticks count too.
  EXPECT_EQ(c.Ticks(), 3);
}

}  // namespace
}  // namespace qv::appstats
