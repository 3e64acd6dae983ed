/*
 * Supplies one shared real clock and a virtual clock that runs on a counter. Sleeping on the
 * virtual clock adds the whole duration to that counter, and both of its readings add the counter
 * to origins taken at construction, so steady and wall time advance together. A mutex guards the
 * counter because several threads may sleep and read.
 */
#include "guardian/timing/clock.h"

#include <mutex>
#include <thread>

namespace qv::timing {

namespace {

class RealClock : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  base::Time WallNow() override { return std::chrono::system_clock::now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    // A zero or negative wait does not block; it only tells whether ctx is still live.
    if (d <= base::Duration::zero()) return !ctx.Done();
    return ctx.WaitFor(d);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

struct VirtualClock::State {
  std::mutex mu;  // guards elapsed
  base::Duration elapsed{0};
  base::Duration realPause;
  SteadyTime steadyOrigin = std::chrono::steady_clock::now();
  base::Time wallOrigin = std::chrono::system_clock::now();
};

VirtualClock::VirtualClock(base::Duration realPause) : s_(std::make_shared<State>()) { s_->realPause = realPause; }

SteadyTime VirtualClock::Now() {
  std::lock_guard lock(s_->mu);
  return s_->steadyOrigin + s_->elapsed;
}

base::Time VirtualClock::WallNow() {
  std::lock_guard lock(s_->mu);
  return s_->wallOrigin + std::chrono::duration_cast<base::Time::duration>(s_->elapsed);
}

bool VirtualClock::Sleep(const base::Context& ctx, base::Duration d) {
  if (ctx.Done()) return false;
  if (d > base::Duration::zero()) {
    std::lock_guard lock(s_->mu);
    s_->elapsed += d;
  }
  // The lock is already released here, so other threads can read the advanced time during the real
  // pause.
  if (s_->realPause > base::Duration::zero()) ctx.WaitFor(s_->realPause);
  return !ctx.Done();
}

base::Duration VirtualClock::Elapsed() {
  std::lock_guard lock(s_->mu);
  return s_->elapsed;
}

}  // namespace qv::timing
