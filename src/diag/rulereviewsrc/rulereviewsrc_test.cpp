/*
 * Exercises how the rule review's input is gathered, from the China list and the Core's counters
 * to the lines a user reads. The fixture gives each test a temporary data directory and a
 * configuration pointing at it, so a list is present or missing simply by whether its file was
 * written. Two factories stand in for the Core's status report, one refusing and one returning a
 * given history. Several tests pass the assembled input on through the review and the doctor's
 * formatting, so changing a sentence in any of these stages can break them.
 */
#include "diag/rulereviewsrc/rulereviewsrc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "diag/doctor/doctor.h"

namespace qv::rulereviewsrc {
namespace {

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/qv-rrs-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  config::Config cfg() {
    config::Config c;
    c.DataDir = dir;
    config::Rule r;
    // The two names differ on purpose: the first lies under cn.example, which the tests put in the
    // lists, while the second matches only the user's own list.
    r.Direct = {"www.cn.example", "own.example"};
    c.Rules = {r};
    return c;
  }
  std::string dir;
};

StatusSource failing() {
  return [] { return base::Result<status::Report>(base::New("dial unix qv.sock: connection refused")); };
}

// The snapshot is captured by value, so the source stays usable after the argument is gone and
// gives the same report on every call.
StatusSource withHistory(status::RuleHistorySnapshot h) {
  return [h] {
    status::Report r;
    r.RuleHistory = h;
    return base::Result<status::Report>(r);
  };
}

std::vector<std::string> keys(const rulereview::Report& r) {
  std::vector<std::string> out;
  for (const auto& f : doctor::RuleReviewLines(r)) out.push_back(f.Key + ": " + f.Value);
  return out;
}

TEST(ListFormat, Patterns) {
  // One input covers a comment, a blank line, spaces on both sides and a carriage return before
  // the newline.
  EXPECT_EQ(ChinaDomainPatterns("# comment\n\n  cn.example  \r\nb.cn\n"),
            (std::vector<std::string>{"cn.example", "b.cn"}));
  EXPECT_TRUE(ChinaDomainPatterns("").empty());
}

TEST_F(Sources, TheCoresListThenTheSnapshotThenNothing) {
  write("china_domain.txt", "cn.example\n");
  // The snapshot is offered here too, but the readable file wins. The null source means no history
  // is asked for, which has its own skip sentence.
  auto in = Assemble(cfg(), "snap.example\n", nullptr);
  EXPECT_FALSE(in.BuiltinListFallback);
  EXPECT_EQ(in.BuiltinListSource, "Core 当前实际使用的 china 列表(" + dir + "/china_domain.txt)");
  EXPECT_EQ(in.DeadSkipReason, "这条路径没有读 Core 的累计历史");
  auto rep = rulereview::Review(in);
  EXPECT_EQ(rep.ShadowedByBuiltinCount, 1);
  auto lines = keys(rep);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("(source: Core 当前实际使用的 china 列表("), std::string::npos);

  std::filesystem::remove(dir + "/china_domain.txt");
  in = Assemble(cfg(), "cn.example\n", nullptr);
  EXPECT_TRUE(in.BuiltinListFallback);
  // rfind with position 0 tests for a prefix; the rest of the sentence is not pinned.
  EXPECT_EQ(
      in.BuiltinListSource.rfind("内嵌快照(读不到 Core 实际使用的列表 " + dir + "/china_domain.txt:", 0), 0u);
  lines = keys(rulereview::Review(in));
  bool row6 = false;
  for (const auto& l : lines)
    row6 |= l.rfind("builtin list source: the china-list comparison fell back", 0) == 0;
  EXPECT_TRUE(row6);

  in = Assemble(cfg(), "", nullptr);
  // With neither file nor snapshot there is no list at all, and the reason moves from the source
  // field to the skip field.
  EXPECT_FALSE(in.BuiltinList);
  EXPECT_EQ(in.BuiltinSkipReason.rfind("Core 实际使用的列表(" + dir + "/china_domain.txt)读不到(", 0), 0u);
}

TEST_F(Sources, TheUsersOwnListIsNeverReplacedByTheSnapshot) {
  write("china_domain.txt", "cn.example\n");
  auto c = cfg();
  c.Lists.ChinaDomain = dir + "/mine.txt";
  auto in = Assemble(c, "cn.example\n", nullptr);
  // Both the default file and the snapshot hold a usable list at this point, yet a missing list of
  // the user's own ends the comparison.
  EXPECT_FALSE(in.BuiltinList);
  EXPECT_FALSE(in.BuiltinListFallback);
  EXPECT_EQ(
      in.BuiltinSkipReason.rfind("你在 lists.china_domain 指了自己的列表(" + dir + "/mine.txt),读不到(", 0),
      0u);
  EXPECT_NE(in.BuiltinSkipReason.find("),这一类没有比对"), std::string::npos);
  auto lines = keys(rulereview::Review(in));
  EXPECT_EQ(lines.back().rfind("builtin list check: Not checked: 你在 lists.china_domain", 0), 0u);

  write("mine.txt", "own.example\n");
  in = Assemble(c, "", nullptr);
  EXPECT_EQ(in.BuiltinListSource, "你在 lists.china_domain 指的列表(" + dir + "/mine.txt)");
}

TEST_F(Sources, History) {
  auto failed = CoreRuleHistory(failing());
  EXPECT_FALSE(failed.Rules);
  EXPECT_EQ(failed.Skip, "Core 没在跑或控制面读不到(dial unix qv.sock: connection refused),没有累计历史");
  // A report that arrives without a history gets a different sentence from a report that could not
  // be fetched.
  auto none = CoreRuleHistory([] { return base::Result<status::Report>(status::Report{}); });
  EXPECT_EQ(none.Skip, "这一版 Core 没有发布累计历史");
  status::RuleHistorySnapshot own;
  own.SkipReason = "history store unreadable";
  EXPECT_EQ(CoreRuleHistory(withHistory(own)).Skip, "history store unreadable");

  status::RuleHistorySnapshot h;
  // The first two rows share a key and must merge: 3 + 4 attempts make 7 and 1 + 2 failures make
  // 3, leaving two keys from three rows.
  h.Rules = {{"user_direct", "a.example", 3, 1, {}},
             {"user_direct", "a.example", 4, 2, {}},
             {"user_proxy", "b", 1, 0, {}}};
  h.UptimeSeconds = 7200;
  h.Decisions = 99;
  h.Versions = {"v0.5.21", "v0.5.22"};
  h.Overflowed = true;
  auto got = CoreRuleHistory(withHistory(h));
  ASSERT_TRUE(got.Rules);
  EXPECT_TRUE(got.Skip.empty());
  EXPECT_EQ(got.Rules->size(), 2u);
  auto a = got.Rules->at({"user_direct", "a.example"});
  EXPECT_EQ(a.Attempts, 7);
  EXPECT_EQ(a.Failures, 3);
  EXPECT_EQ(got.Uptime, std::chrono::hours(2));
  EXPECT_EQ(got.Decisions, 99);
  EXPECT_EQ(got.VersionsSpanned, 2);
  EXPECT_TRUE(got.Overflowed);

  // A young history: the dead-rule line says why it was not judged.
  status::RuleHistorySnapshot young;
  // 3600 seconds are the "1 hours" expected below, far short of the 14 days.
  young.Rules = {{"user_direct", "www.cn.example", 1, 0, {}}};
  young.UptimeSeconds = 3600;
  young.Decisions = 50000;
  auto lines = keys(rulereview::Review(Assemble(cfg(), "", withHistory(young))));
  bool notChecked = false;
  for (const auto& l : lines)
    notChecked |= l.rfind("dead rules: Not checked: 1 hours of cumulative uptime, short of 14 days", 0) == 0;
  EXPECT_TRUE(notChecked) << ::testing::PrintToString(lines);

  auto viaFailing = Assemble(cfg(), "", failing());
  EXPECT_EQ(viaFailing.DeadSkipReason, failed.Skip);
}

}  // namespace
}  // namespace qv::rulereviewsrc
