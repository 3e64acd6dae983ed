/*
 * Runs Accumulator on a real file in a temporary directory, with real counters and with a clock
 * and a rule set that the tests change. Most tests feed the counters, call Flush and then compare
 * the JSON on disk, the published Snapshot or both. Other cases put an unusable file in place or
 * remove the directory to see what a flush keeps. ruleDeltas is also tested directly, and RunLoop
 * runs on a second thread that is ended through its context.
 */
#include "core/rulehistory/rulehistory.h"
#include "core/rulehistory/rulehistory_internal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"

namespace qv::rulehistory {
namespace {

// A data directory, a clock the test moves and the run's counters.
class RuleHistoryTest : public ::testing::Test {
 protected:
  // Makes a new directory and new counters, so calling it again within a test restarts the counts
  // from zero. rules_ and now_ are not reset.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-rulehistory-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/" + kFileName;
    counters_ = std::make_shared<stats::Counters>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The lambdas read rules_ and now_ at each call, so a test can change either after make() and
  // the next Flush sees it. They capture this, so the accumulator must not be used after the
  // fixture is gone.
  std::unique_ptr<Accumulator> make(std::set<std::string> rules = {"a.example", "b.example"}) {
    rules_ = std::move(rules);
    return std::make_unique<Accumulator>(Accumulator::Options{
        path_, counters_, "v0.5.22", [this] { return rules_; }, [this] { return now_; }});
  }
  // Reads the disk anew on each call. After a failed expectation it still returns a value, so the
  // test carries on.
  base::Json file() {
    auto text = base::ReadFile(path_);
    EXPECT_TRUE(text.ok());
    auto j = base::ParseJson(text.ok() ? *text : "{}");
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : base::Json{};
  }
  base::Json entry(const std::string& source, const std::string& rule) {
    // Keeps the parsed file alive for the loop; a reference into a temporary from file() would
    // dangle. Without a match the result is a null Json.
    const base::Json j = file();
    for (const auto& e : j["entries"])
      if (e["source"] == source && e.value("rule", "") == rule) return e;
    return {};
  }
  // Each RuleAttempt also counts as one decision, which the expected decision totals rely on.
  void use(const std::string& source, const std::string& rule, int n) {
    for (int i = 0; i < n; i++) counters_->RuleAttempt(source, rule);
  }

  std::string dir_, path_;
  std::shared_ptr<stats::Counters> counters_;
  std::set<std::string> rules_;
  // A fixed start, 56 years of 365 days after the clock's epoch, keeps the results independent of
  // the wall clock.
  base::Time now_ = base::Time{} + std::chrono::hours(24 * 365 * 56);
};

TEST_F(RuleHistoryTest, FirstWriteCreatesTheFile) {
  auto acc = make();
  EXPECT_FALSE(acc->Snapshot()) << "nothing is published before the first write";
  use("user_proxy", "a.example", 1);
  // Moves after make(), because the covered time starts in the constructor. The 42.7 s show that
  // only whole seconds are written.
  now_ += std::chrono::milliseconds(42'700);
  // Flush returns an Error that is true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(acc->Flush());

  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos) << "compact, no line end";
  auto j = file();
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["uptime_seconds"], 42);
  EXPECT_EQ(j["decisions"], 1);
  EXPECT_EQ(j["versions"], base::Json::array({"v0.5.22"}));
  EXPECT_EQ(j["tracking_limit"], 256);
  EXPECT_FALSE(j.contains("overflowed"));
  std::vector<std::string> keys;
  // Iteration follows the order in the file, so this compares the layout and not just the set of
  // keys.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "entries", "uptime_seconds", "decisions",
                                            "versions", "tracking_limit", "updated_at"}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no temporary file is left beside it";

  auto snap = acc->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->UptimeSeconds, 42);
  EXPECT_EQ(snap->Versions, (std::vector<std::string>{"v0.5.22"}));
  EXPECT_TRUE(snap->SkipReason.empty());
}

// The counters stand at 3 and then 5 attempts, so the flushes add 3, 2 and 0. The clock moves
// once, which makes the uptime 0 + 300 + 0.
TEST_F(RuleHistoryTest, EachWriteAddsOnlyWhatChanged) {
  auto acc = make();
  use("user_proxy", "a.example", 3);
  counters_->RuleFailure("user_proxy", "a.example", "timeout");
  ASSERT_FALSE(acc->Flush());
  use("user_proxy", "a.example", 2);
  counters_->RuleFailure("user_proxy", "a.example", "timeout");
  now_ += std::chrono::seconds(300);
  ASSERT_FALSE(acc->Flush());
  ASSERT_FALSE(acc->Flush());  // nothing happened in between: nothing is added

  auto e = entry("user_proxy", "a.example");
  EXPECT_EQ(e["attempts"], 5) << "not 3 + 5";
  EXPECT_EQ(e["failures"], 2);
  EXPECT_EQ(e["failure_kinds"], (base::Json{{"timeout", 2}}));
  EXPECT_EQ(file()["decisions"], 5);
  EXPECT_EQ(file()["uptime_seconds"], 300);
  EXPECT_EQ(acc->Snapshot()->Rules.at(0).Attempts, 5);
  EXPECT_TRUE(acc->Snapshot()->Rules.at(0).FailureKinds.empty()) << "the report carries no kinds";
}

TEST_F(RuleHistoryTest, AddsToWhatEarlierRunsLeft) {
  // The totals expected below are 10 + 1 + 2 = 13 attempts for a.example and 15 + 3 = 18
  // decisions. The versions are stored out of order so that the sorting shows.
  ASSERT_FALSE(base::WriteFileAtomic(
      path_,
      R"({"schema_version":1,"entries":[{"source":"user_proxy","rule":"a.example","attempts":10,"failures":1,)"
      R"("failure_kinds":{"refused":1}},{"source":"server","attempts":4,"failures":0},)"
      R"({"source":"user_proxy","rule":"a.example","attempts":1,"failures":0}],"uptime_seconds":100,)"
      R"("decisions":15,"versions":["v0.6.0","v0.5.3"],"overflowed":true,"future_key":[1,2],)"
      R"("updated_at":"2030-01-01T00:00:00Z"})",
      0644));
  auto acc = make();
  use("user_proxy", "a.example", 2);
  use("user_direct", "b.example", 1);
  ASSERT_FALSE(acc->Flush());

  auto j = file();
  ASSERT_EQ(j["entries"].size(), 3u) << "the repeat is folded into the first, the new rule appended";
  EXPECT_EQ(j["entries"][0]["attempts"], 13);
  EXPECT_EQ(j["entries"][0]["failure_kinds"], (base::Json{{"refused", 1}}));
  EXPECT_EQ(j["entries"][1]["source"], "server");
  EXPECT_EQ(j["entries"][2]["rule"], "b.example");
  EXPECT_EQ(j["decisions"], 18);
  EXPECT_EQ(j["versions"], base::Json::array({"v0.5.22", "v0.5.3", "v0.6.0"})) << "byte order";
  EXPECT_EQ(j["overflowed"], true) << "an overflow of some run stays";
  // Decoding ignores unknown keys, so rewriting the file does not carry them over.
  EXPECT_FALSE(j.contains("future_key"));
}

TEST_F(RuleHistoryTest, UnusableFileRestartsAndSaysWhy) {
  struct Case {
    const char* name;
    const char* content;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"newer schema", R"({"schema_version":2,"entries":[{"source":"x","attempts":99,"failures":0}]})",
            "the rule history %s has schema 2 and this version only understands 1 — it is treated as empty "
            "and accumulation restarts"},
           {"not JSON", "{oops", "parsing the rule history %s: "},
           {"wrong type", R"({"schema_version":1,"decisions":"many"})", "parsing the rule history %s: "},
       }) {
    SCOPED_TRACE(c.name);
    // The fixture's hooks run once per test, so each case calls them itself to get an empty
    // directory and counters at zero.
    TearDown();
    SetUp();
    ASSERT_FALSE(base::WriteFileAtomic(path_, c.content, 0644));
    auto acc = make();
    use("user_proxy", "a.example", 1);
    // Capture starts right before the flush, so earlier log lines cannot satisfy the search.
    base::LogCaptureStart();
    ASSERT_FALSE(acc->Flush());
    std::string log = base::LogCaptureTake();
    EXPECT_NE(
        log.find("the rule history could not be read; it is treated as empty and accumulation restarts: "),
        std::string::npos);

    // The path is known only after SetUp, hence the replacement here. For the parsing cases the
    // reason is just the start of the message, so only a prefix of that length is compared.
    std::string want = c.reason;
    want.replace(want.find("%s"), 2, path_);
    auto snap = acc->Snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->SkipReason.substr(0, want.size()), want);
    auto j = file();
    EXPECT_EQ(j["schema_version"], 1);
    ASSERT_EQ(j["entries"].size(), 1u) << "only this run's changes";
    EXPECT_EQ(j["entries"][0]["attempts"], 1);

    // This flush reads the file the previous one wrote, which has the current schema.
    ASSERT_FALSE(acc->Flush());
    EXPECT_TRUE(acc->Snapshot()->SkipReason.empty()) << "the next good read clears the reason";
  }
}

// b.example and gone.example are counted but not in the rule set, so they never reach the file.
// Entries without a rule text stay. The expected order is that of the counters' snapshot, not the
// order of use, since merging keeps the order it is given.
TEST_F(RuleHistoryTest, RemovedRulesArePruned) {
  auto acc = make({"a.example", "shared.example"});
  use("user_proxy", "a.example", 1);
  use("user_direct", "b.example", 1);  // only a shared rule now
  use("shared_proxy", "shared.example", 1);
  use("shared_direct", "gone.example", 1);
  use("server", "", 2);
  use("user_proxy_ip", "", 1);
  ASSERT_FALSE(acc->Flush());
  auto j = file();
  std::vector<std::string> kept;
  for (const auto& e : j["entries"])
    kept.push_back(e["source"].get<std::string>() + "/" + e.value("rule", ""));
  EXPECT_EQ(kept, (std::vector<std::string>{"server/", "shared_proxy/shared.example", "user_proxy/a.example",
                                            "user_proxy_ip/"}));

  // No new attempts follow, so the two entries can only disappear by pruning what the file already
  // held.
  rules_ = {};  // the user removed a.example
  ASSERT_FALSE(acc->Flush());
  kept.clear();
  const base::Json later = file();
  for (const auto& e : later["entries"])
    kept.push_back(e["source"].get<std::string>() + "/" + e.value("rule", ""));
  EXPECT_EQ(kept, (std::vector<std::string>{"server/", "user_proxy_ip/"}));
}

TEST_F(RuleHistoryTest, FailedWriteKeepsTheBaseline) {
  auto acc = make();
  use("user_proxy", "a.example", 3);
  ASSERT_FALSE(acc->Flush());
  use("user_proxy", "a.example", 2);
  // The data directory is gone: the write fails and nothing moves.
  std::filesystem::remove_all(dir_);
  now_ += std::chrono::seconds(300);
  // With the directory gone the read just meets a missing file, which is no error; it is the write
  // that fails.
  EXPECT_TRUE(acc->Flush());
  EXPECT_EQ(acc->Snapshot()->Rules.at(0).Attempts, 3) << "the last good write stays published";

  // Recreates the same path instead of calling SetUp, because the accumulator keeps its path and
  // its counters.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  now_ += std::chrono::seconds(300);
  ASSERT_FALSE(acc->Flush());
  // The 3 saved attempts vanished with the old file, and the baseline of 3 held through the
  // failure, so 5 - 3 = 2 is written. The uptime spans both waits: 300 + 300.
  EXPECT_EQ(entry("user_proxy", "a.example")["attempts"], 2)
      << "the new file gets everything since the last write";
  EXPECT_EQ(file()["uptime_seconds"], 600);
}

TEST_F(RuleHistoryTest, OverflowOfThisRunIsRecorded) {
  auto acc = make();
  // The <= makes one more distinct rule than the limit. None of them is in the rule set, so their
  // entries are pruned while the flag still reaches the file.
  for (size_t i = 0; i <= stats::Counters::kTrackedRuleLimit; i++)
    counters_->RuleAttempt("user_proxy_ip", "r" + std::to_string(i));
  ASSERT_TRUE(counters_->RuleTrackingOverflowed());
  ASSERT_FALSE(acc->Flush());
  EXPECT_EQ(file()["overflowed"], true);
  EXPECT_TRUE(acc->Snapshot()->Overflowed);
}

// For "a" the attempts rise from 5 to 6 but the failures fall from 2 to 1, and one fallen count is
// enough to keep the whole outcome, including its kinds. Results follow the order of cur.
TEST(RuleDeltas, WholeOutcomeWhenACountWentDown) {
  std::vector<stats::RuleOutcome> prev{{"user_proxy", "a", 5, 2, {{"timeout", 2}}}, {"server", "", 1, 0, {}}};
  std::vector<stats::RuleOutcome> cur{{"server", "", 1, 0, {}},                     // unchanged: dropped
                                      {"user_proxy", "a", 6, 1, {{"refused", 1}}},  // failures went down
                                      {"user_proxy", "b", 2, 0, {}}};               // new
  auto d = ruleDeltas(prev, cur);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Attempts, 6);
  EXPECT_EQ(d[0].Failures, 1);
  EXPECT_EQ(d[0].FailureKinds, (std::map<std::string, int64_t>{{"refused", 1}}));
  EXPECT_EQ(d[1].Rule, "b");
}

TEST_F(RuleHistoryTest, LoopWritesAtOnceAndOnTheWayOut) {
  auto acc = make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With a period of one hour, no periodic write can fall into the test, so what is seen comes
  // from the first or the last flush.
  std::thread t([&, c = ctx] { RunLoop(c, std::chrono::hours(1), *acc); });
  // Polls for at most 200 × 10 ms, about two seconds.
  for (int i = 0; i < 200 && !acc->Snapshot(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(acc->Snapshot()) << "the first write happens at once";
  use("user_proxy", "a.example", 4);
  cancel({});
  // RunLoop returns after its last write, so the file may be read only once the thread has been
  // joined.
  t.join();
  EXPECT_EQ(entry("user_proxy", "a.example")["attempts"], 4)
      << "the last write happens when the context ends";
}

}  // namespace
}  // namespace qv::rulehistory
