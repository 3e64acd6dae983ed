#pragma once
// The Guardian's time source for its long waits (20 s for a Core to obey a shutdown, 5 s
// after a kill, the health gate's windows). The system clock in production; tests pass a
// clock whose sleeps advance virtual time, so those windows take no real time.
#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace qv::timing {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for measuring waits.
  virtual SteadyTime Now() = 0;
  // Wall-clock time for records and log lines.
  virtual base::Time WallNow() = 0;
  // Sleeps d, or less when ctx ends first; true when the whole time passed.
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
};

// The real clock.
std::shared_ptr<Clock> SystemClock();

// Test clock: Now and WallNow start at a fixed origin and move only through Sleep, which
// advances them by the whole duration at once and then yields for `realPause` of real
// time, so that processes the test started get to run between the ticks.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(base::Duration realPause = std::chrono::milliseconds(1));
  SteadyTime Now() override;
  base::Time WallNow() override;
  bool Sleep(const base::Context& ctx, base::Duration d) override;
  // Virtual time passed since the clock was made.
  base::Duration Elapsed();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qv::timing
