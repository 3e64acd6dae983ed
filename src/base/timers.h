#pragma once
// One thread that runs short callbacks at given times. A Runtime owns the process's
// TimerService; every Context deadline and every timer of a long-lived part is an entry
// here, so timers cost no thread each. The thread starts with the first entry and is
// joined by Stop (or the destructor), so no timer thread outlives its owner.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::base {

class TimerService {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimerService() = default;
  // Stops: pending callbacks never run. Never destroy it from one of its own callbacks.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn on the timer thread at `at` (as soon as possible when it has passed). fn must
  // be short and must not block. Returns an id for Cancel, or 0 once stopped (fn then
  // never runs).
  uint64_t At(TimePoint at, std::function<void()> fn);
  // fn of id will not start after this returns; one already running may still be running.
  void Cancel(uint64_t id);
  // Drops every pending callback, waits for a running one and joins the thread. Later
  // At calls return 0. Idempotent.
  void Stop();

 private:
  void Run();

  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> queue_;
  std::map<uint64_t, decltype(queue_)::iterator> byId_;
  uint64_t next_ = 1;
  // When the thread's wait ends by itself: the past while it is awake (it looks at the
  // queue before it sleeps again), the far future while the queue is empty.
  TimePoint sleepsUntil_ = TimePoint::min();
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qv::base
