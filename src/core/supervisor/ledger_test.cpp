#include "core/supervisor/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/duration.h"
#include "base/log.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(Ledger, EmptyUnwindsToNothingAndLogsNothing) {
  base::LogCaptureStart();
  TeardownLedger l;
  EXPECT_TRUE(l.Unwind().empty());
  EXPECT_EQ(base::LogCaptureTake(), "");
}

TEST(Ledger, NewestFirstOnceAndMissingFunctionsRegisterNothing) {
  TeardownLedger l;
  std::vector<std::string> ran;
  std::mutex mu;
  for (auto n : {"A", "B", "C"})
    l.Push(n, [&, n] {
      std::lock_guard<std::mutex> g(mu);
      ran.push_back(n);
    });
  l.Push("none", {});
  auto out = l.Unwind();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(out[0].Name, "C");
  EXPECT_FALSE(out[0].TimedOut);
  l.Push("late", [&] { ran.push_back("late"); });
  EXPECT_TRUE(l.Unwind().empty());
  EXPECT_EQ(ran.size(), 3u);
}

TEST(Ledger, AHangingOrThrowingStepIsSkippedAndTheRestRuns) {
  base::LogCaptureStart();
  TeardownLedger l;
  std::atomic<bool> first{false};
  // Shared with the step, which outlives the test's frame.
  auto release = std::make_shared<std::atomic<bool>>(false);
  l.Push("first", [&] { first = true; });
  l.PushBounded("hangs", 200ms, [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  l.Push("throws", [] { throw std::runtime_error("boom"); });
  auto out = l.Unwind();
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
  // The time it was given is printed to the millisecond, as it was measured.
  EXPECT_NE(log.find("the teardown step \"hangs\" did not return within its budget (" +
                     base::FormatDuration(base::RoundDuration(out[1].Elapsed, 1ms)) +
                     "); it is skipped and the restore continues — that step may not have finished"),
            std::string::npos)
      << log;
}

TEST(Ledger, TheDefaultBudgetIsThreeSeconds) {
  TeardownLedger l;
  auto release = std::make_shared<std::atomic<bool>>(false);
  l.Push("stuck", [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  auto out = l.Unwind();
  *release = true;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].TimedOut);
  EXPECT_GE(out[0].Elapsed, 3s);
  // Not a longer budget either. Under the sanitizers a loaded machine can wake the unwind late
  // by more than the second this leaves; there the step's time-out and the lower bound say it.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(out[0].Elapsed, 4s);
#endif
}

TEST(Watchdog, FiresOnceWithTheDumpLineAndStatusOne) {
  base::LogCaptureStart();
  std::atomic<int> status{-1}, fired{0};
  {
    Watchdog w;
    w.Arm(50ms, [&](int s) {
      status = s;
      ++fired;
    });
    w.Arm(1ms, [&](int) { ++fired; });  // armed once: ignored
    for (int i = 0; i < 400 && status < 0; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(fired, 1);
  auto log = base::LogCaptureTake();
  EXPECT_NE(log.find("⚠ shutdown timed out after 50ms: cleanup is stuck, forcing an exit."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("thread "), std::string::npos);
}

// A run that finished in time disarms it on the way out: nothing fires, and its thread is
// joined at once instead of sleeping out the countdown.
TEST(Watchdog, DisarmedBeforeTheDeadlineNeverFires) {
  std::atomic<int> fired{0};
  auto start = std::chrono::steady_clock::now();
  {
    Watchdog w;
    w.Arm(1h, [&](int) { ++fired; });
  }
  Watchdog late;
  late.Disarm();
  late.Arm(1ms, [&](int) { ++fired; });
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(fired, 0);
}

// A step that never returns outlives its ledger without holding up the ledger's end; the
// step's thread is joined once it does return.
TEST(Ledger, AStuckStepDoesNotHoldUpTheLedgersEnd) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  {
    TeardownLedger l;
    l.PushBounded("stuck", 50ms, [release, returned] {
      while (!*release) std::this_thread::sleep_for(5ms);
      *returned = true;
    });
    ASSERT_TRUE(l.Unwind().at(0).TimedOut);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release->store(true);
  for (int i = 0; i < 400 && !*returned; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*returned);
  // The next ledger that hands over a stuck step reaps the one that has returned.
  TeardownLedger next;
  auto again = std::make_shared<std::atomic<bool>>(false);
  next.PushBounded("stuck again", 10ms, [again] {
    while (!*again) std::this_thread::sleep_for(5ms);
  });
  next.Unwind();
  again->store(true);
}

}  // namespace
}  // namespace qv::supervisor
