#pragma once
// The Runtime: the executor pool and the one timer service that every long-lived part
// of a process receives from its composition root, instead of making threads of its own.
//
// Lifecycle convention. A long-lived part (a listener, a supervisor, an engine) is built
// from its Options/Deps, which include the Runtime&, and then:
//   Error Start();                  begins its work on the runtime; fails cleanly, leaving
//                                   nothing running, when it cannot;
//   Error Stop(Deadline deadline);  ends its work and returns by the deadline; safe before
//                                   Start and a second time; an error says what was still
//                                   running when the deadline came.
// A composition root starts its parts in order and stops them newest first, the Runtime
// last. Work runs as handlers and coroutines on Io(), or on one of the Loop()s where a
// task's hand-overs must stay on one thread; a part that truly needs a thread of its own
// (the user-space stack's loop) starts it in Start and joins it in Stop. Timers
// are deadlines of contexts under Root(), or entries in Timers(): no part keeps a timer
// thread.
//
// Threads: Start, Stop and the destructor are called from the owner's thread, never from
// one of the runtime's own threads (Stop refuses that). Everything else is safe from any
// thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timers.h"

namespace boost::asio {
class io_context;
}

namespace qv::base {

using Deadline = std::chrono::steady_clock::time_point;

// The shape a composition root keeps its parts in, to stop them newest first.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error Start() = 0;
  virtual Error Stop(Deadline deadline) = 0;
};

class Runtime final : public Service {
 public:
  struct Options {
    // Threads running Io(); 0 means one per processor core, at least two.
    unsigned Threads = 0;
    // Single-threaded event loops beside the pool, each run by a thread of its own (0:
    // none). A part whose tasks hand work back and forth between their handlers (a relay's
    // reader, writer and timers) keeps each task on one loop: its hand-overs then stay on
    // one thread and wake no other, which the shared pool cannot promise.
    unsigned Loops = 0;
  };

  // Loops for a data plane on this machine: a quarter of the processor cores, 2 to 4.
  static unsigned LoopsPerMachine();

  explicit Runtime(Options opts);
  Runtime() : Runtime(Options{}) {}
  // Stops at once (no grace for pending work) when still running.
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads of the pool and of the loops. Fails when already started or stopped.
  Error Start() override;
  // Cancels Root(), lets the work that is left (on the pool and on the loops) finish until
  // the deadline, then stops them (handlers that are running are waited for: they must not
  // block), joins their threads and stops the timer service. An error when work was still pending at the
  // deadline. A runtime does not start again.
  Error Stop(Deadline deadline) override;

  // The executor pool. Work posted before Start runs once it starts.
  boost::asio::io_context& Io();
  // The single-threaded loops, 0 <= i < LoopCount(). Work posted before Start runs once it
  // starts.
  size_t LoopCount() const { return opts_.Loops; }
  boost::asio::io_context& Loop(size_t i);
  TimerService& Timers() { return *timers_; }
  // Never ends before Stop; every context of the process's parts derives from it, so
  // their deadlines use Timers() and Stop ends them all.
  const Context& Root() const { return root_; }

 private:
  struct Pool;
  const Options opts_;
  std::shared_ptr<TimerService> timers_;
  std::unique_ptr<Pool> pool_;
  Context root_;
  CancelFunc cancelRoot_;
  std::mutex mu_;  // guards state_ and threads_
  enum class State { kNew, kRunning, kStopped } state_ = State::kNew;
  std::vector<std::thread> threads_;
};

}  // namespace qv::base
