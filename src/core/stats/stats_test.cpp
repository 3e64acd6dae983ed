/*
 * Checks how connection and rule outcomes are counted, and how the totals turn into JSON, notices
 * and human-readable sizes. The counter tests drive a live Counters object and then read a
 * snapshot of it, while the Snapshot tests fill the struct by hand, so thresholds can be tried
 * without any counting. The rate meter is handed explicit times, so its half-hour case runs
 * without waiting.
 */
#include "core/stats/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::stats {
namespace {

using namespace std::chrono_literals;

// Gives a pointer into s.Rules, valid only while that snapshot lives, or null when the pair has no
// entry.
const RuleOutcome* find(const Snapshot& s, const std::string& source, const std::string& rule) {
  for (const auto& r : s.Rules)
    if (r.Source == source && r.Rule == rule) return &r;
  return nullptr;
}

TEST(Counters, RuleOutcomes) {
  Counters c;
  // An attempt without a source is dropped entirely, so the decision count stays at 0.
  c.RuleAttempt("", "ignored");
  EXPECT_EQ(c.Decisions(), 0);
  c.RuleAttempt("user_direct", "example.com");
  c.RuleAttempt("user_direct", "example.com");
  c.RuleFailure("user_direct", "example.com", "refused");
  // An empty kind still counts as a failure but adds no entry to FailureKinds, hence 2 failures
  // with only one kind below.
  c.RuleFailure("user_direct", "example.com", "");
  // A failure with no earlier attempt creates its own entry with 0 attempts, and it does not raise
  // Decisions.
  c.RuleFailure("user_egress", "office", "egress_unwired");
  auto s = c.Snapshot();
  EXPECT_EQ(c.Decisions(), 2);
  const auto* o = find(s, "user_direct", "example.com");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Attempts, 2);
  EXPECT_EQ(o->Failures, 2);
  EXPECT_EQ(o->FailureKinds, (std::map<std::string, int64_t>{{"refused", 1}}));
  EXPECT_EQ(find(s, "user_egress", "office")->Attempts, 0);
  EXPECT_FALSE(c.RuleTrackingOverflowed());
  EXPECT_EQ(s.Rules.front().Source, "user_direct");  // sorted by source
}

TEST(Counters, OutcomeTableIsBounded) {
  Counters c;
  // Distinct rule names fill the table exactly to its limit; the overflow flag rises only once a
  // new pair finds no room.
  for (size_t i = 0; i < Counters::kTrackedRuleLimit; i++) c.RuleAttempt("user_proxy", std::to_string(i));
  EXPECT_FALSE(c.RuleTrackingOverflowed());
  c.RuleAttempt("user_proxy", "one too many");
  c.RuleFailure("user_proxy", "another", "timeout");
  c.RuleAttempt("user_proxy", "0");  // a known outcome still counts
  auto s = c.Snapshot();
  EXPECT_TRUE(c.RuleTrackingOverflowed());
  EXPECT_EQ(s.Rules.size(), Counters::kTrackedRuleLimit);
  EXPECT_FALSE(find(s, "user_proxy", "one too many"));
  EXPECT_EQ(find(s, "user_proxy", "0")->Attempts, 2);
  // The refused attempt and the repeated "0" both count as decisions, giving the limit plus 2; the
  // refused failure does not.
  EXPECT_EQ(c.Decisions(), static_cast<int64_t>(Counters::kTrackedRuleLimit) + 2);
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
        // An empty rule name is accepted as long as the source is set.
        c.RuleAttempt("default", "");
      }
    });
  // Joining first makes the totals final: 4 threads of 1000 rounds at 3 bytes give 12000, and each
  // open has its close.
  for (auto& t : ts) t.join();
  auto s = c.Snapshot();
  EXPECT_EQ(s.Direct, 4000);
  EXPECT_EQ(s.Active, 0);
  EXPECT_EQ(s.BytesUp, 12000);
  EXPECT_EQ(find(s, "default", "")->Attempts, 4000);
}

TEST(Snapshot, JSONFormAndRatio) {
  Snapshot s;
  EXPECT_EQ(s.ProxyRatio(), 0);
  EXPECT_EQ(
      SnapshotJSON(s),
      R"({"active":0,"proxy":0,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,"proxy_failed":0,)"
      R"("bytes_up":0,"bytes_down":0})");
  // 3 proxied out of 3 + 1 connections is 0.75.
  s.Proxy = 3;
  s.Direct = 1;
  EXPECT_DOUBLE_EQ(s.ProxyRatio(), 0.75);
  s.Rules = {{"server", "", 1, 0, {}}, {"user_direct", "x.com", 2, 1, {{"timeout", 1}}}};
  EXPECT_NE(SnapshotJSON(s).find(
                R"("rules":[{"source":"server","attempts":1,"failures":0},{"source":"user_direct",)"
                R"("rule":"x.com","attempts":2,"failures":1,"failure_kinds":{"timeout":1}}])"),
            std::string::npos)
      << SnapshotJSON(s);
}

TEST(Snapshot, FailingRules) {
  Snapshot s;
  // Half of 10 attempts failing is enough to be listed. The others drop out for too few attempts
  // (4), no rule name, or a failure share of only 25%. The worst rule comes first.
  s.Rules = {{"user_proxy", "half", 10, 5, {}},
             {"user_proxy", "all four", 4, 4, {}},
             {"server", "", 10, 10, {}},
             {"user_direct", "worst", 8, 8, {}},
             {"user_direct", "mostly fine", 20, 5, {}}};
  auto f = s.FailingRules();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Rule, "worst");
  EXPECT_EQ(f[1].Rule, "half");
}

TEST(Snapshot, UDPNotices) {
  struct Case {
    int64_t dedicated, fallback, failures;
    // Shares are taken over both rows together: in the last case 6 failures of 14 dials is about
    // 43%, so no notice appears, although 6 of the 10 dedicated dials failed.
    std::string want;
  } cases[] = {
      {0, 0, 0, ""},
      {5, 5, 0,
       "the UDP fast lane is not in use: 5 of 10 fell back to the main transport (that UDP server is "
       "unhealthy)"},
      {6, 4, 6, "a lot of UDP dials are failing: 6 of 10"},
      {10, 4, 6, ""},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.Rules = {{"udp_proxy", "", c.dedicated, c.failures, {}}, {"udp_proxy_fallback", "", c.fallback, 0, {}}};
    EXPECT_EQ(s.UDPNotice(), c.want) << c.dedicated << "/" << c.fallback;
  }
  Snapshot s;
  s.Rules = {{"udp_proxy", "", 5, 0, {}}, {"udp_proxy_fallback", "", 5, 0, {}}};
  auto [t, nums] = s.UDPNoticeTemplate();
  EXPECT_NE(t.find("{0} of {1}"), std::string::npos);
  EXPECT_EQ(nums, (std::pair<int64_t, int64_t>{5, 10}));
}

TEST(Human, RatesAndSizes) {
  struct Case {
    int64_t n;
    std::string bps, bytes;
  } cases[] = {
      {999, "999 B/s", "999 B"},
      {1000, "1 kB/s", "1000 B"},
      {1023, "1 kB/s", "1023 B"},
      {1536, "2 kB/s", "1.5 KB"},
      {999999, "1000 kB/s", "976.6 KB"},
      {1000000, "1.0 MB/s", "976.6 KB"},
      {1048575, "1.0 MB/s", "1024.0 KB"},
      {1048576, "1.0 MB/s", "1.0 MB"},
      {1073741824, "1073.7 MB/s", "1.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanBPS(c.n), c.bps) << c.n;
    EXPECT_EQ(HumanBytes(c.n), c.bytes) << c.n;
  }
}

TEST(RateMeter, SamplesResetsAndStalePeaks) {
  RateMeter m;
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_FALSE(m.PeakBPS(t0).Found);
  m.Observe(t0, 0, 0);
  m.Observe(t0 + 900ms, 5000, 5000);  // too soon: ignored
  // Both directions add up: 20,000,000 bytes over the 2 s since t0 is 10,000,000 per second. Had
  // the sample at 900 ms become the baseline, the rate would be higher.
  m.Observe(t0 + 2s, 10'000'000, 10'000'000);
  auto p = m.PeakBPS(t0 + 2s);
  ASSERT_TRUE(p.Found);
  EXPECT_EQ(p.BPS, 10'000'000);
  m.Observe(t0 + 3s, 0, 0);     // totals dropped: no rate
  m.Observe(t0 + 4s, 1000, 0);  // 1 kB/s, below the peak
  EXPECT_EQ(m.PeakBPS(t0 + 4s).BPS, 10'000'000);
  EXPECT_FALSE(m.PeakBPS(t0 + 2s + 31min).Found);
  // The last sample was at t0 + 4s, so 31 * 60 - 2 = 1858 seconds have passed and 1,858,000 more
  // bytes make 1000 per second. This slower rate takes over because the old peak has expired.
  m.Observe(t0 + 2s + 31min, 1000 + 1000 * (31 * 60 - 2), 0);  // 1 kB/s, 31 minutes later
  auto q = m.PeakBPS(t0 + 2s + 31min);
  ASSERT_TRUE(q.Found);
  EXPECT_EQ(q.BPS, 1000);
}

}  // namespace
}  // namespace qv::stats
