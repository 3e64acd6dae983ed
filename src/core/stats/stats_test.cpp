#include "core/stats/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::stats {
namespace {

TEST(Counters, RuleOutcomes) {
  Counters c;
  c.RuleAttempt("", "ignored");
  c.RuleAttempt("user_direct", "example.com");
  c.RuleAttempt("user_direct", "example.com");
  c.RuleFailure("user_direct", "example.com", "refused");
  c.RuleFailure("user_direct", "example.com", "");
  c.RuleFailure("user_egress", "office", "egress_unwired");
  auto r = c.Snapshot();
  EXPECT_EQ(r.rule_attempts, 2u);
  const auto& o = r.rules.at({"user_direct", "example.com"});
  EXPECT_EQ(o.attempts, 2u);
  EXPECT_EQ(o.failures, 2u);
  EXPECT_EQ(o.failure_kinds, (std::map<std::string, uint64_t>{{"refused", 1}}));
  EXPECT_EQ(r.rules.at({"user_egress", "office"}).attempts, 0u);
  EXPECT_FALSE(r.rules_overflow);
}

TEST(Counters, OutcomeTableIsBounded) {
  Counters c;
  for (size_t i = 0; i < Counters::kMaxRuleOutcomes; i++) c.RuleAttempt("user_proxy", std::to_string(i));
  EXPECT_FALSE(c.Snapshot().rules_overflow);
  c.RuleAttempt("user_proxy", "one too many");
  c.RuleFailure("user_proxy", "another", "timeout");
  c.RuleAttempt("user_proxy", "0");  // a known outcome still counts
  auto r = c.Snapshot();
  EXPECT_TRUE(r.rules_overflow);
  EXPECT_EQ(r.rules.size(), Counters::kMaxRuleOutcomes);
  EXPECT_EQ(r.rules.count({"user_proxy", "one too many"}), 0u);
  EXPECT_EQ(r.rules.at({"user_proxy", "0"}).attempts, 2u);
  EXPECT_EQ(r.rule_attempts, Counters::kMaxRuleOutcomes + 2);
}

TEST(Counters, ConcurrentCounting) {
  Counters c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        c.Direct();
        c.ConnOpen();
        c.AddUp(3);
        c.ConnClose();
        c.RuleAttempt("default", "");
      }
    });
  for (auto& t : ts) t.join();
  auto r = c.Snapshot();
  EXPECT_EQ(r.direct, 4000u);
  EXPECT_EQ(r.active, 0);
  EXPECT_EQ(r.up, 12000);
  EXPECT_EQ(r.rules.at({"default", ""}).attempts, 4000u);
}

}  // namespace
}  // namespace qv::stats
