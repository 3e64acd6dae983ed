#pragma once
// A thread that its owner joins within a deadline. A part that truly needs a thread of its
// own (a supervision loop, the user-space stack's loop) starts it here and joins it in
// Stop; when the thread has not returned by the deadline, Stop can report that and still
// return, and the thread is never detached: it goes to the keeper of overrun threads, a
// process-wide list that joins each one once its function has returned, together with
// whatever the owner handed over for it to use until then.
//
// Threads: one owner calls the members; the keeper is safe from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/done_signal.h"

namespace qv::base {

class BoundedThread {
 public:
  BoundedThread() = default;
  // Runs fn (any callable, move-only ones too) on a new thread.
  template <class F>
  explicit BoundedThread(F fn) : returned_(std::make_shared<DoneSignal>()) {
    thread_ = std::thread([fn = std::move(fn), done = returned_]() mutable {
      // Raised only once what fn holds is gone, so that a join after the raise is at once.
      DoneSignal::Raiser raise(*done);
      F run = std::move(fn);
      run();
    });
  }
  // Joins a thread still held, without a bound: an owner joins in its Stop first.
  ~BoundedThread();
  BoundedThread(BoundedThread&&) = default;
  BoundedThread& operator=(BoundedThread&&);
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  bool Joinable() const { return thread_.joinable(); }
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

  // Waits until the deadline for the function to return, then joins. When it has not
  // returned by then, the thread goes to the keeper together with `holds` (what the
  // thread still uses, kept alive until it returns) and the answer is false. True when
  // there is no thread, or it is the calling one (it cannot wait for itself; it is kept).
  bool JoinUntil(std::chrono::steady_clock::time_point deadline, std::shared_ptr<const void> holds = nullptr);

 private:
  void release();
  std::thread thread_;
  std::shared_ptr<DoneSignal> returned_;
};

// Hands a thread to the keeper. `returned` answers true once the thread's function has
// returned (the join is then at once); it holds whatever the thread still uses. The keeper
// looks again at each later hand-over and joins what has returned; a thread that never
// returns is still held when the process ends.
void KeepOverrunThread(std::thread t, std::function<bool()> returned);

// Joins what has returned, then counts the threads the keeper still holds.
size_t KeptOverrunThreads();

}  // namespace qv::base
