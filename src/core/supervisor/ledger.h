#pragma once
// The undo ledger of a Core run and the shutdown watchdog. Every start step that changes
// the machine or holds a resource pushes a named undo; unwind runs them newest first, each
// in a thread of its own under a budget (3 s by default), so one stuck or throwing undo
// cannot keep the rest from running. A step that overruns is not stopped: it goes on in
// the background while the unwind moves on, so an undo must not assume that the steps
// pushed before it have not started, nor that those pushed after it have finished.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace qv::supervisor {

struct teardownOutcome {
  std::string Name;
  base::Duration Elapsed{0};  // to the step's end or to its time-out
  bool TimedOut = false;
  std::string Panic;  // what the step threw and where; empty when it returned
};

class teardownLedger {
 public:
  static constexpr base::Duration kDefaultBudget = std::chrono::seconds(3);

  teardownLedger() = default;
  // Waits for the step threads that have finished; one still hanging is left to the process.
  ~teardownLedger();
  teardownLedger(const teardownLedger&) = delete;
  teardownLedger& operator=(const teardownLedger&) = delete;

  // Zero or less means 3 s. Before the first push.
  void SetDefaultBudget(base::Duration d) { budget_ = d; }
  void SetObserver(std::function<void(const teardownOutcome&)> f) { onRecord_ = std::move(f); }

  // A missing function registers nothing. Safe from any thread; a step pushed after the
  // unwind began joins the list but never runs.
  void push(std::string name, std::function<void()> fn) { pushBounded(std::move(name), {}, std::move(fn)); }
  void pushBounded(std::string name, base::Duration budget, std::function<void()> fn);

  // Only the first call runs anything; it gives the outcomes in the order the steps ran.
  std::vector<teardownOutcome> unwind();

  // The step names in push order (tests and the start log).
  std::vector<std::string> Names() const;

 private:
  struct step {
    std::string name;
    base::Duration budget{0};
    std::function<void()> fn;
  };
  struct running;
  teardownOutcome runStep(const step& s, base::Duration def);

  mutable std::mutex mu_;  // guards steps_, unwound_
  std::vector<step> steps_;
  bool unwound_ = false;
  base::Duration budget_{0};
  std::function<void(const teardownOutcome&)> onRecord_;
  std::vector<std::shared_ptr<running>> threads_;  // only touched by unwind's thread
};

// The outcome's log line; a step that returned logs nothing.
void logTeardownOutcome(const std::string& name, base::Duration elapsed, bool timedOut,
                        const std::string& panic);

// The stacks of every thread of the process (what the kernel tells of each, and a symbol
// trace of the calling one), cut at max bytes.
std::string dumpStacks(size_t max = 1 << 20);

// Collects the stacks, logs the forced-exit line with them and ends the process with
// status 1 through exitFn (std::_Exit when none), running no other cleanup.
void dumpAndExit(base::Duration after, const std::function<void(int)>& exitFn = {});

// A one-shot timer that runs dumpAndExit once `after` has passed. Never disarmed: once
// the ending is noticed the process has that long to finish. Its thread is left running
// when the Watchdog goes away, since its whole purpose is to outlive a stuck shutdown.
class Watchdog {
 public:
  static constexpr base::Duration kShutdown = std::chrono::seconds(15);
  static void Arm(base::Duration after, std::function<void(int)> exitFn = {});
};

}  // namespace qv::supervisor
