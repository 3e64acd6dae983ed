#pragma once
// A one-shot signal: raised once by the side that finishes (a worker whose loop has
// returned, say), waited on with a bound by the side that must know before it goes on.
// Raising again changes nothing; a wait after the raise returns at once. Safe from any
// thread; shared by both sides (a shared_ptr) when either may outlive the other.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/duration.h"

namespace qv::base {

class DoneSignal {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when the deadline passes first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool WaitFor(Duration d) { return WaitUntil(std::chrono::steady_clock::now() + d); }

  // Raises the signal when it goes out of scope, however the scope is left.
  class Raiser {
   public:
    explicit Raiser(DoneSignal& s) : s_(s) {}
    ~Raiser() { s_.Raise(); }
    Raiser(const Raiser&) = delete;
    Raiser& operator=(const Raiser&) = delete;

   private:
    DoneSignal& s_;
  };

 private:
  mutable std::mutex mu_;  // guards raised_
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace qv::base
