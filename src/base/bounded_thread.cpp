#include "base/bounded_thread.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qv::base {

namespace {

class OverrunThreads {
 public:
  void Keep(std::thread t, std::function<bool()> returned) {
    std::vector<Kept> done;
    std::lock_guard l(mu_);
    done = reapLocked();
    kept_.push_back({std::move(t), std::move(returned)});
  }
  size_t Count() {
    std::vector<Kept> done;
    std::lock_guard l(mu_);
    done = reapLocked();
    return kept_.size();
  }

 private:
  struct Kept {
    std::thread thread;
    std::function<bool()> returned;
  };
  // What a reaped entry held is let go of by the caller, outside mu_: releasing it may
  // end a part whose own release hands a thread over.
  std::vector<Kept> reapLocked() {
    std::vector<Kept> done;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->returned()) {
        it->thread.join();
        done.push_back(std::move(*it));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }
  std::mutex mu_;  // guards kept_
  std::vector<Kept> kept_;
};

// Made once and never destroyed, so that no joinable thread is ever destroyed.
OverrunThreads& keeper() {
  static auto* k = new OverrunThreads();
  return *k;
}

}  // namespace

BoundedThread::~BoundedThread() {
  release();
}

BoundedThread& BoundedThread::operator=(BoundedThread&& o) {
  if (this != &o) {
    release();
    thread_ = std::move(o.thread_);
    returned_ = std::move(o.returned_);
  }
  return *this;
}

void BoundedThread::release() {
  if (!thread_.joinable()) return;
  // Let go of on its own thread (the last holder of its owner was the thread itself): it
  // is about to return.
  if (IsCurrent()) {
    KeepOverrunThread(std::move(thread_), [d = returned_] { return d->Raised(); });
    return;
  }
  thread_.join();
}

bool BoundedThread::JoinUntil(std::chrono::steady_clock::time_point deadline,
                              std::shared_ptr<const void> holds) {
  if (!thread_.joinable()) return true;
  if (IsCurrent()) {
    KeepOverrunThread(std::move(thread_), [d = returned_, h = std::move(holds)] { return d->Raised(); });
    return true;
  }
  if (returned_->WaitUntil(deadline)) {
    thread_.join();
    return true;
  }
  KeepOverrunThread(std::move(thread_), [d = returned_, h = std::move(holds)] { return d->Raised(); });
  return false;
}

void KeepOverrunThread(std::thread t, std::function<bool()> returned) {
  if (!t.joinable()) return;
  keeper().Keep(std::move(t), std::move(returned));
}

size_t KeptOverrunThreads() {
  return keeper().Count();
}

}  // namespace qv::base
