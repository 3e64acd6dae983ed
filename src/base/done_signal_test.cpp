#include "base/done_signal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(DoneSignal, AWaitEndsAtTheRaiseOrAtItsBound) {
  DoneSignal s;
  EXPECT_FALSE(s.WaitFor(10ms));  // nobody raises: the bound ends it
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(s.Raised());

  // A waiter already asleep wakes when another thread raises; the bound is far off.
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    s.Raise();
  });
  EXPECT_TRUE(s.WaitFor(60s));
  raiser.join();

  s.Raise();  // a second raise changes nothing
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() - 1s));  // raised before: at once
}

TEST(DoneSignal, TheRaiserRaisesHoweverItsScopeIsLeft) {
  DoneSignal returned, threw;
  [&] { DoneSignal::Raiser r(returned); }();
  try {
    DoneSignal::Raiser r(threw);
    throw std::runtime_error("loop failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(returned.WaitFor(0ms));
  EXPECT_TRUE(threw.WaitFor(0ms));
}

}  // namespace
}  // namespace qv::base
