/*
 * Exercises contexts from creation to end: cancellation down a tree, deadlines, callbacks and
 * races between cancelers. Trees rooted at Background() have their deadlines served by the shared
 * fallback timers, while one test builds a root on a stopped service to show that asking is
 * enough. WaitEnded sees an end through a callback, so it proves that something ended the context,
 * where Done and Err would also answer from the clock.
 */
#include "base/context.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until ctx ends, through OnDone rather than polling.
bool WaitEnded(const Context& ctx, std::chrono::milliseconds bound = 5s) {
  // Shared and captured by value, because the callback is not removed: after a wait that runs out
  // it may still fire once this function has returned.
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto ended = std::make_shared<bool>(false);
  ctx.OnDone([=] {
    std::lock_guard lock(*m);
    *ended = true;
    cv->notify_all();
  });
  // Locked only after OnDone, which runs the callback on this thread when ctx has already ended;
  // holding the mutex across that call would deadlock.
  std::unique_lock lock(*m);
  return cv->wait_for(lock, bound, [&] { return *ended; });
}

// Counts this process's threads, one directory entry each, skipping "." and "..". Gives 0 when the
// directory can't be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.WaitFor(1ms));
  EXPECT_EQ(bg.OnDone([] { FAIL() << "background ended"; }), 0u);
}

TEST(Context, CancelEndsItAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling({});
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  Error why = New("tunnel closed");
  cancel_parent(why);
  // The cause travels down with the cancel, while Err stays the plain ErrCanceled at each level.
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrCanceled));
    EXPECT_EQ(c->Err().Message(), "context canceled");
    EXPECT_TRUE(Is(c->Cause(), why));
  }
  // The sibling keeps its own, earlier end.
  EXPECT_TRUE(Is(sibling.Cause(), ErrCanceled));
  // Later cancels change nothing.
  cancel_child(New("late"));
  EXPECT_TRUE(Is(child.Cause(), why));
  // A child of an ended context is born ended.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Cause(), why));
  EXPECT_FALSE(late.WaitFor(1s));
}

TEST(Context, DeadlinesFireAndAreInherited) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());  // the earlier deadline wins
  // WaitFor sleeps until the earlier of the deadline and its own limit, here 30ms against 5s.
  EXPECT_FALSE(ctx.WaitFor(5s));                  // returns at the deadline, not after 5s
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));

  // A deadline already behind the clock ends the context inside WithDeadline, so no timer is
  // queued.
  auto [past, c2] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Cause(), ErrDeadlineExceeded));

  // Canceling before the deadline reports cancellation, and the deadline later does nothing.
  auto [early, cancel_early] = WithTimeout(Context::Background(), 20ms);
  cancel_early({});
  EXPECT_FALSE(early.WaitFor(40ms));
  EXPECT_TRUE(Is(early.Err(), ErrCanceled));

  // Adding the longest duration to the current time would overflow, so WithTimeout creates this
  // one without a deadline.
  auto [forever, c3] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(forever.Deadline());
  EXPECT_TRUE(forever.WaitFor(1ms));
}

TEST(Context, ManyDeadlinesShareOneTimerThread) {
  { auto warm = WithTimeout(Context::Background(), 1ms); }  // the timer thread may start here
  int before = ThreadCount();
  std::vector<std::pair<Context, CancelFunc>> all;
  for (int i = 0; i < 500; ++i) all.push_back(WithTimeout(Context::Background(), 20ms + std::chrono::microseconds(i)));
  EXPECT_EQ(ThreadCount(), before);
  // Nobody cancels these, so their callbacks can only come from the timer.
  for (auto& [ctx, cancel] : all) ASSERT_TRUE(WaitEnded(ctx));
  for (auto& [ctx, cancel] : all) EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineIsSeenWithoutItsTimer) {
  // A tree whose timer service has stopped (a runtime shutting down) still honours its
  // deadlines wherever they are asked about.
  auto timers = std::make_shared<TimerService>();
  // Stopped but still owned here, so the tree below keeps using it and does not turn to the
  // fallback service.
  timers->Stop();
  auto [root, cancel_root] = NewRoot(timers);
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(root, 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Cause(), ErrDeadlineExceeded));
  // Canceling the root still reaches everything below it.
  auto [other, c2] = WithTimeout(root, 1h);
  // Cancellation walks the tree's own child links and needs no timer.
  cancel_root({});
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, removed = 0;
  ctx.OnDone([&] { ++ran; });
  uint64_t id = ctx.OnDone([&] { ++removed; });
  EXPECT_NE(id, 0u);
  ctx.RemoveOnDone(id);
  cancel({});
  // The second cancel finds the context done and returns before touching callbacks.
  cancel({});
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs right away.
  EXPECT_EQ(ctx.OnDone([&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 2);
}

TEST(Context, ConcurrentCancelsEndItOnce) {
  // Each round races two cancels of ctx, two of its root and a 1ms deadline; whichever ends ctx
  // first takes the callbacks under its lock.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithTimeout(root, 1ms);
    std::atomic<int> ran{0};
    ctx.OnDone([&] { ran++; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        if (i % 2) cancel({});
        else cancel_root({});
        // Another thread may have marked the root done without having reached ctx yet; Done still
        // answers true because it also looks at the ancestors.
        auto [child, c] = WithCancel(ctx);  // racing child creation still ends
        EXPECT_TRUE(child.Done());
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace qv::base
