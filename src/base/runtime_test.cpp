#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <set>

namespace qv::base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(TimerService, RunsInTimeOrderAndHonoursCancelAndStop) {
  TimerService t;
  auto now = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  auto note = [&](int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
  };
  t.At(now + 30ms, [&] {
    note(3);
    last.set_value();
  });
  t.At(now + 10ms, [&] { note(1); });
  uint64_t dropped = t.At(now + 20ms, [&] { note(99); });
  t.At(now - 1s, [&] { note(0); });  // already due: runs first
  t.Cancel(dropped);
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
  }
  t.At(now + 1h, [&] { note(100); });
  t.Stop();
  EXPECT_EQ(t.At(now, [&] { note(101); }), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(order.size(), 3u);
}

// The thread sleeps until its earliest entry: one that comes earlier must wake it, and later
// ones still run once their turn comes.
TEST(TimerService, AnEarlierEntryWakesTheThreadAndLaterOnesFollow) {
  TimerService t;
  std::promise<void> early, late;
  t.At(std::chrono::steady_clock::now() + 1h, [] {});
  std::this_thread::sleep_for(20ms);  // the thread is asleep for the hour now
  auto now = std::chrono::steady_clock::now();
  t.At(now + 10ms, [&] { early.set_value(); });
  t.At(now + 20ms, [&] { late.set_value(); });
  EXPECT_EQ(early.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late.get_future().wait_for(5s), std::future_status::ready);
}

// A cancelled entry leaves the thread asleep until its time: entries that come after it, due
// before that time or after it, still run (within the test's bound, not an hour later).
TEST(TimerService, EntriesAfterACancelledOneRun) {
  TimerService t;
  std::promise<void> earlier, later;
  t.Cancel(t.At(std::chrono::steady_clock::now() + 1h, [] {}));
  std::this_thread::sleep_for(20ms);  // asleep for the hour, for an entry that is gone
  auto now = std::chrono::steady_clock::now();
  t.At(now + 10ms, [&] { earlier.set_value(); });
  EXPECT_EQ(earlier.get_future().wait_for(5s), std::future_status::ready);
  now = std::chrono::steady_clock::now();
  t.Cancel(t.At(now + 20ms, [] {}));
  t.At(now + 40ms, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, RunsWorkOnItsPoolAndStopEndsRoot) {
  Runtime rt(Runtime::Options{.Threads = 3});
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::promise<void> all;
  for (int i = 0; i < 30; ++i)
    asio::post(rt.Io(), [&] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      if (++ran == 30) all.set_value();
    });
  ASSERT_TRUE(rt.Start().ok());
  EXPECT_FALSE(rt.Start().ok());
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(seen.count(std::this_thread::get_id()));

  // A deadline under Root() is served by the runtime; Stop ends every context below it.
  auto [soon, c1] = WithTimeout(rt.Root(), 20ms);
  auto [later, c2] = WithTimeout(rt.Root(), 1h);
  EXPECT_FALSE(soon.WaitFor(5s));
  EXPECT_TRUE(Is(soon.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(later.Done());
  EXPECT_TRUE(rt.Stop(std::chrono::steady_clock::now() + 5s).ok());
  EXPECT_TRUE(Is(later.Err(), ErrCanceled));
  EXPECT_TRUE(rt.Root().Done());
  EXPECT_TRUE(rt.Stop(std::chrono::steady_clock::now()).ok());  // a second Stop is fine
}

// Each loop is run by one thread of its own, apart from the pool's; Stop waits for what
// is left on the loops and joins their threads.
TEST(Runtime, EachLoopRunsOnOneThreadOfItsOwn) {
  Runtime rt(Runtime::Options{.Threads = 2, .Loops = 3});
  ASSERT_EQ(rt.LoopCount(), 3u);
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(4);  // the loops, then the pool
  std::atomic<int> ran{0};
  auto note = [&](size_t i) {
    std::lock_guard lock(mu);
    seen[i].insert(std::this_thread::get_id());
    ++ran;
  };
  for (int k = 0; k < 50; ++k) {
    for (size_t i = 0; i < 3; ++i) asio::post(rt.Loop(i), [&, i] { note(i); });
    asio::post(rt.Io(), [&] { note(3); });
  }
  ASSERT_TRUE(rt.Start().ok());
  // Queued late, still run: Stop lets the loops finish their work.
  std::atomic<bool> late{false};
  asio::post(rt.Loop(2), [&] {
    std::this_thread::sleep_for(50ms);
    late = true;
  });
  EXPECT_TRUE(rt.Stop(std::chrono::steady_clock::now() + 5s).ok());
  EXPECT_TRUE(late);
  EXPECT_EQ(ran, 200);
  std::set<std::thread::id> loopThreads;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(seen[i].size(), 1u) << "loop " << i;
    loopThreads.insert(*seen[i].begin());
  }
  EXPECT_EQ(loopThreads.size(), 3u);
  for (auto id : seen[3]) EXPECT_FALSE(loopThreads.count(id));
  EXPECT_GE(Runtime::LoopsPerMachine(), 2u);
  EXPECT_LE(Runtime::LoopsPerMachine(), 4u);
}

TEST(Runtime, StopIsBoundedByItsDeadline) {
  Runtime rt(Runtime::Options{.Threads = 2});
  ASSERT_TRUE(rt.Start().ok());
  // Pending work that never finishes by itself.
  asio::steady_timer forever(rt.Io(), std::chrono::hours(1));
  forever.async_wait([](auto) {});
  std::promise<Error> fromInside;
  asio::post(rt.Io(), [&] { fromInside.set_value(rt.Stop(std::chrono::steady_clock::now())); });
  auto inside = fromInside.get_future().get();
  EXPECT_EQ(inside.Message(), "runtime: Stop called from one of its own threads");

  auto start = std::chrono::steady_clock::now();
  auto err = rt.Stop(start + 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.Message(), "runtime: work still pending at the deadline");
}

}  // namespace
}  // namespace qv::base
