#pragma once
// The undo ledger of a Core run and the shutdown watchdog. Every start step that changes
// the machine or holds a resource pushes a named undo; unwind runs them newest first, each
// in a thread of its own under a budget (3 s by default), so one stuck or throwing undo
// cannot keep the rest from running. A step that overruns is not stopped: it goes on in
// the background while the unwind moves on, so an undo must not assume that the steps
// pushed before it have not started, nor that those pushed after it have finished. Its
// thread is kept, never detached: joined once the step returns, or still held when the
// process ends (a stuck step never holds up the end of the run; the Watchdog ends a process
// whose shutdown does not finish).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace qv::supervisor {

struct TeardownOutcome {
  std::string Name;
  base::Duration Elapsed{0};  // to the step's end or to its time-out
  bool TimedOut = false;
  std::string Panic;  // what the step threw and where; empty when it returned
};

class TeardownLedger {
 public:
  static constexpr base::Duration kDefaultBudget = std::chrono::seconds(3);

  TeardownLedger() = default;
  // Joins the step threads that have finished; one still running is handed to the keeper
  // of overrun threads (base/bounded_thread.h), which holds it until it returns or the
  // process ends.
  ~TeardownLedger();
  TeardownLedger(const TeardownLedger&) = delete;
  TeardownLedger& operator=(const TeardownLedger&) = delete;

  // Zero or less means 3 s. Before the first push.
  void SetDefaultBudget(base::Duration d) { budget_ = d; }
  void SetObserver(std::function<void(const TeardownOutcome&)> f) { onRecord_ = std::move(f); }

  // A missing function registers nothing. Safe from any thread; a step pushed after the
  // unwind began joins the list but never runs.
  void Push(std::string name, std::function<void()> fn) { PushBounded(std::move(name), {}, std::move(fn)); }
  void PushBounded(std::string name, base::Duration budget, std::function<void()> fn);

  // Only the first call runs anything; it gives the outcomes in the order the steps ran.
  std::vector<TeardownOutcome> Unwind();

  // The step names in push order (tests and the start log).
  std::vector<std::string> Names() const;

 private:
  struct Step {
    std::string Name;
    base::Duration Budget{0};
    std::function<void()> Fn;
  };
  struct Running;
  TeardownOutcome runStep(const Step& s, base::Duration def);

  mutable std::mutex mu_;  // guards steps_, unwound_
  std::vector<Step> steps_;
  bool unwound_ = false;
  base::Duration budget_{0};
  std::function<void(const TeardownOutcome&)> onRecord_;
  std::vector<std::shared_ptr<Running>> overrun_;  // only touched by Unwind's thread
};

// A one-shot timer that, once `after` has passed since Arm, logs the stacks of every thread
// and ends the process with status 1 (through exitFn when given), running no other
// cleanup. A run arms it as soon as its ending is noticed, from a Watchdog that outlives
// everything the run holds: the restore and the release of every part then have that long
// to finish. Its thread waits on a condition until the deadline and is joined by Disarm
// and the destructor.
class Watchdog {
 public:
  static constexpr base::Duration kShutdown = std::chrono::seconds(15);

  Watchdog() = default;
  // Disarms.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From the owner's thread. Starts the countdown; a second Arm, or one after Disarm, does
  // nothing.
  void Arm(base::Duration after, std::function<void(int)> exitFn = {});
  // Ends the countdown before it fires and joins the thread; once the exit function runs,
  // waits for it to return.
  void Disarm();

 private:
  std::mutex mu_;  // guards armed_, disarmed_
  std::condition_variable cv_;
  bool armed_ = false;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace qv::supervisor
