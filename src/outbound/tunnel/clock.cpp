#include "outbound/tunnel/clock.h"

namespace qv::tunnel {

namespace {
class systemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& pred) override {
    // Waits are measured on the monotonic clock so that a change of the wall clock
    // neither cuts a back-off short nor stretches it.
    auto left = deadline - std::chrono::system_clock::now();
    if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
    return cv.wait_until(lk, std::chrono::steady_clock::now() + left, pred);
  }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

}  // namespace qv::tunnel
