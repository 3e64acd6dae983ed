/*
 * Keeps one flag under a mutex and notifies while holding it, so waits begun before or after Raise
 * see it.
 */
#include "base/done_signal.h"

namespace qv::base {

void DoneSignal::Raise() {
  std::lock_guard lk(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool DoneSignal::Raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return raised_; });
}

}  // namespace qv::base
