#include "base/bounded_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

// Waits, within a bound, until the keeper holds `want` threads.
bool keeperHolds(size_t want) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (KeptOverrunThreads() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BoundedThread, AnOverrunIsReportedAndKeptWithWhatItUsesUntilItReturns) {
  const size_t before = KeptOverrunThreads();
  // In time: joined, nothing kept.
  BoundedThread quick([] {});
  EXPECT_TRUE(quick.JoinUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(quick.Joinable());
  EXPECT_TRUE(quick.JoinUntil(std::chrono::steady_clock::now()));  // no thread: at once

  // Late: the join gives up at the deadline, the thread goes on with what it was handed.
  DoneSignal release;
  auto state = std::make_shared<std::atomic<int>>(0);
  // Like a part's thread, it uses its owner's state without holding it; the owner lets go.
  BoundedThread slow([&release, p = state.get()] {
    release.WaitFor(60s);
    p->store(1);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.JoinUntil(start + 50ms, state));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(slow.Joinable());
  EXPECT_EQ(KeptOverrunThreads(), before + 1);
  std::weak_ptr<std::atomic<int>> seen = state;
  state.reset();
  ASSERT_FALSE(seen.expired());

  // Once it returns, the keeper joins it and lets go of what it held.
  release.Raise();
  EXPECT_TRUE(keeperHolds(before));
  EXPECT_TRUE(seen.expired());
}

TEST(BoundedThread, ADestroyedOrReplacedThreadIsJoined) {
  std::atomic<bool> ran{false};
  {
    BoundedThread t([&] {
      std::this_thread::sleep_for(20ms);
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
  std::atomic<int> n{0};
  BoundedThread t([&] { n++; });
  t = BoundedThread([&] { n++; });  // the first is joined before it is replaced
  EXPECT_TRUE(t.JoinUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(n.load(), 2);
}

}  // namespace
}  // namespace qv::base
