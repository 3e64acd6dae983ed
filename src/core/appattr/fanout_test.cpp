/*
 * Checks the hourly fan-out tally and the rule that judges its counts. The tally tests feed
 * observations stamped around one fixed hour and compare what Counts returns; the judging tests
 * skip the tally and build the hour-to-count map by hand. Both sides key hours by the Unix second
 * at which the hour starts, as HourOf gives it, so the two halves fit together.
 */
#include "core/appattr/fanout.h"
#include "core/appattr/appattr_internal.h"

#include <gtest/gtest.h>

namespace qv::appattr {
namespace {

// 2026-12-19 10:00:00 UTC.
const base::Time Ten = base::Time{} + std::chrono::seconds(1'797'674'400);

TEST(FanoutTally, HoursRollAndKeepTheLastBusyOne) {
  FanoutTally t;
  t.Observe(Ten, "app", "App", false, "");  // ignored, the hour included
  EXPECT_TRUE(t.Counts(Ten - std::chrono::hours(5)).empty());

  // At 10:59:59, app "a" is seen twice with the same destination: one distinct destination, the
  // later name "A2", and a flag that stays true although the second call passes false.
  t.Observe(Ten + std::chrono::seconds(3599), "b", "B", false, "x.example");
  t.Observe(Ten + std::chrono::seconds(3599), "a", "A1", true, "x.example");
  t.Observe(Ten + std::chrono::seconds(3599), "a", "A2", false, "x.example");
  // One second later the hour rolls to 11:00. This call and the earlier-stamped one below bring
  // two destinations, hence the count of 2 for that hour.
  t.Observe(Ten + std::chrono::seconds(3600), "a", "A", false, "y.example");
  t.Observe(Ten, "a", "A", false, "z.example");  // an earlier stamp counts into the current hour
  const int64_t ten = HourOf(Ten), eleven = ten + 3600;
  EXPECT_EQ(t.Counts(Ten + std::chrono::seconds(3600)),
            (std::vector<FanoutCount>{
                {"a", "A2", true, ten, 1}, {"b", "B", false, ten, 1}, {"a", "A", false, eleven, 2}}));

  // 12:00 passes without observations; at 13:00 the 11:00 counts still come first.
  EXPECT_EQ(t.Counts(Ten + std::chrono::hours(3)), (std::vector<FanoutCount>{{"a", "A", false, eleven, 2}}));
  t.Reset();
  EXPECT_TRUE(t.Counts(Ten).empty());
}

TEST(FanoutTally, Limits) {
  FanoutTally t;
  for (size_t i = 0; i < kFanoutMaxApps + 5; i++) t.Observe(Ten, "app" + std::to_string(i), "x", false, "d");
  for (size_t i = 0; i < kFanoutMaxDests + 5; i++)
    t.Observe(Ten, "app0", "x", false, "d" + std::to_string(i));
  // app0 was observed first, so it holds a place under the app cap and can fill up to the
  // destination cap.
  auto c = t.Counts(Ten);
  EXPECT_EQ(c.size(), kFanoutMaxApps);
  EXPECT_EQ(c.front().DistinctCount, static_cast<int>(kFanoutMaxDests));
}

TEST(FanoutTally, HourOfRoundsDown) {
  // Division that truncates toward zero would give 0 here; one second before the epoch belongs to
  // the hour starting at -3600.
  EXPECT_EQ(HourOf(base::Time{} - std::chrono::seconds(1)), -3600);
  EXPECT_EQ(HourOf(base::Time{} + std::chrono::seconds(3599)), 0);
}

TEST(JudgeFanout, Thresholds) {
  const base::Time now = Ten + std::chrono::minutes(30);
  const int64_t h = HourOf(now);
  auto history = [&](int hours, int value) {
    std::map<int64_t, int> m;
    // Starts two hours back, so the running hour h and the last complete hour h - 3600 stay free
    // for the value under judgement.
    for (int i = 0; i < hours; i++) m[h - 3600 * (2 + i)] = value;
    return m;
  };
  struct Case {
    const char* name;
    std::map<int64_t, int> counts;
    bool background;
    int current;
    std::optional<FanoutFlag> want;
  };
  std::vector<Case> cases{
      {"23 earlier hours: no baseline", history(23, 1), false, 10000, std::nullopt},
      {"p95 20: threshold 100", history(24, 20), false, 100,
       FanoutFlag{"app", "dns", h, 100, "spike", 100, 20}},
      {"p95 20: below 100", history(24, 20), false, 99, std::nullopt},
      {"p95 40: threshold 120", history(24, 40), false, 120,
       FanoutFlag{"app", "dns", h, 120, "spike", 120, 40}},
      {"p95 40: below 120", history(24, 40), false, 119, std::nullopt},
      {"background without baseline", {}, true, 300, FanoutFlag{"app", "dns", h, 300, "background", 300, 0}},
      {"background below 300", {}, true, 299, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.counts[h] = c.current;
    auto got = JudgeFanout("app", "dns", c.background, c.counts, now);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Reason, c.want->Reason);
    EXPECT_EQ(got->Threshold, c.want->Threshold);
    EXPECT_EQ(got->Baseline, c.want->Baseline);
    EXPECT_EQ(got->HourUnix, c.want->HourUnix);
    EXPECT_EQ(got->Count, c.want->Count);
  }

  // The running hour is empty: the last complete one is judged.
  auto m = history(24, 20);
  // 150 is above the threshold of 100 that a p95 of 20 gives.
  m[h - 3600] = 150;
  auto last = JudgeFanout("app", "dns", false, m, now);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->HourUnix, h - 3600);
}

TEST(Percentile95, NearestRank) {
  std::vector<int> s;
  for (int i = 20; i >= 1; i--) s.push_back(i);
  // Of 20 values the nearest rank is 0.95 * 20 = 19, so the 19th smallest is taken; the descending
  // input shows that the caller need not sort.
  EXPECT_EQ(percentile95(s), 19);
  EXPECT_EQ(percentile95({7}), 7);
}

}  // namespace
}  // namespace qv::appattr
