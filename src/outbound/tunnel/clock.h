#pragma once
// The time source of a tunnel's supervision. The system clock in production; tests give
// a clock whose waits pass at once, so minutes of back-off take no real time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::tunnel {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // With lk held on cv's mutex: waits until pred() holds or the deadline passes; returns pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time deadline,
                         const std::function<bool()>& pred) = 0;
};

std::shared_ptr<Clock> SystemClock();

inline int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace qv::tunnel
