#include "core/supervisor/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "base/log.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(Ledger, EmptyUnwindsToNothingAndLogsNothing) {
  base::LogCaptureStart();
  teardownLedger l;
  EXPECT_TRUE(l.unwind().empty());
  EXPECT_EQ(base::LogCaptureTake(), "");
}

TEST(Ledger, NewestFirstOnceAndMissingFunctionsRegisterNothing) {
  teardownLedger l;
  std::vector<std::string> ran;
  std::mutex mu;
  for (auto n : {"A", "B", "C"})
    l.push(n, [&, n] {
      std::lock_guard<std::mutex> g(mu);
      ran.push_back(n);
    });
  l.push("none", {});
  auto out = l.unwind();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(out[0].Name, "C");
  EXPECT_FALSE(out[0].TimedOut);
  l.push("late", [&] { ran.push_back("late"); });
  EXPECT_TRUE(l.unwind().empty());
  EXPECT_EQ(ran.size(), 3u);
}

TEST(Ledger, AHangingOrThrowingStepIsSkippedAndTheRestRuns) {
  base::LogCaptureStart();
  teardownLedger l;
  std::atomic<bool> first{false};
  // Shared with the step, which outlives the test's frame.
  auto release = std::make_shared<std::atomic<bool>>(false);
  l.push("first", [&] { first = true; });
  l.pushBounded("hangs", 200ms, [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  l.push("throws", [] { throw std::runtime_error("boom"); });
  auto out = l.unwind();
  *release = true;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].Panic.find("boom\n"), std::string::npos) << out[0].Panic;
  EXPECT_TRUE(out[1].TimedOut);
  EXPECT_GE(out[1].Elapsed, 200ms);
  EXPECT_LT(out[1].Elapsed, 2s);
  EXPECT_TRUE(first);
  auto log = base::LogCaptureTake();
  EXPECT_NE(
      log.find("the teardown step \"throws\" panicked; it was contained and the restore continues: boom"),
      std::string::npos)
      << log;
  // The elapsed time is printed to the millisecond: 200ms, or a little more on a loaded machine.
  EXPECT_TRUE(
      std::regex_search(log, std::regex("the teardown step \"hangs\" did not return within its budget "
                                        "\\(2[0-9][0-9]ms\\); it is skipped and the restore continues — "
                                        "that step may not have finished")))
      << log;
}

TEST(Ledger, TheDefaultBudgetIsThreeSeconds) {
  teardownLedger l;
  auto release = std::make_shared<std::atomic<bool>>(false);
  l.push("stuck", [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  auto out = l.unwind();
  *release = true;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].TimedOut);
  EXPECT_GE(out[0].Elapsed, 3s);
  EXPECT_LT(out[0].Elapsed, 4s);
}

TEST(Watchdog, FiresOnceWithTheDumpLineAndStatusOne) {
  base::LogCaptureStart();
  std::atomic<int> status{-1};
  Watchdog::Arm(50ms, [&](int s) { status = s; });
  for (int i = 0; i < 400 && status < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status, 1);
  auto log = base::LogCaptureTake();
  EXPECT_NE(log.find("⚠ shutdown timed out after 50ms: cleanup is stuck, forcing an exit."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("thread "), std::string::npos);
}

}  // namespace
}  // namespace qv::supervisor
