#include "base/timers.h"

namespace qv::base {

TimerService::~TimerService() {
  Stop();
}

uint64_t TimerService::At(TimePoint at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  uint64_t id = next_++;
  auto it = queue_.emplace(at, std::make_pair(id, std::move(fn)));
  byId_[id] = it;
  // Only an entry due before the time the thread sleeps until changes its wait. That time
  // stays as it was when an entry is cancelled: a dial's deadline, say, is dropped a moment
  // after it was set, and the next dial's, a little later, still finds the thread asleep
  // until the first one's. Waking the thread for it would cost two context switches per
  // dial; the stale wait ends in a wake-up that finds nothing due and sleeps again.
  if (at < sleepsUntil_) wake_.notify_one();
  return id;
}

void TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  queue_.erase(it->second);
  byId_.erase(it);
}

void TimerService::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    byId_.clear();
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void TimerService::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      sleepsUntil_ = TimePoint::max();
      wake_.wait(lock);
      sleepsUntil_ = TimePoint::min();
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be cancelled while this waits.
    TimePoint due = first->first;
    if (due > std::chrono::steady_clock::now()) {
      sleepsUntil_ = due;
      wake_.wait_until(lock, due);
      sleepsUntil_ = TimePoint::min();
      continue;
    }
    auto fn = std::move(first->second.second);
    byId_.erase(first->second.first);
    queue_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace qv::base
