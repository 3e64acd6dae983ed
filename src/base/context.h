#pragma once
// Cancellation and deadlines passed down through a call tree. A Context is a cheap
// handle to shared state; copies see the same end. A child ends when its parent ends,
// when its own cancel function is called, or at its deadline.
//
// Deadlines are entries in a TimerService, so contexts cost no thread each. A tree
// rooted at a Runtime's Root() uses that runtime's service; a tree rooted at
// Background() (tests, one-shot tools) shares a fallback service that starts with its
// first deadline and is joined at exit. Either way an expired deadline is also seen by
// whoever asks (Done, Err, WaitFor), even once its service has stopped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/timers.h"

namespace qv::base {

inline const Error ErrCanceled = New("context canceled");
inline const Error ErrDeadlineExceeded = New("context deadline exceeded");

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The same as Background(): never ends, no deadline.
  Context() = default;
  static Context Background();

  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // Why it ended: the error given to cancel (when one was given), else Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;

  // Sleeps up to d. True when the whole time passed, false as soon as the context ends
  // (at once when it already has).
  bool WaitFor(Duration d) const;

  // Runs f once when the context ends (right away, on this thread, when it already has).
  // Callbacks run on the thread that ends the context and must be short. Returns an id
  // for RemoveOnDone; 0 when f already ran or the context can never end.
  uint64_t OnDone(std::function<void()> f) const;
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend struct ContextAccess;
  std::shared_ptr<State> s_;
};

// Ends a context. Called with {} for a plain cancel, or with the cause to report from
// Cause(). Later calls do nothing. Safe from any thread.
using CancelFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point at);

// A root that ends only through its cancel function; the deadlines below it are served
// by timers (while it lives). A Runtime makes its Root() with this.
std::pair<Context, CancelFunc> NewRoot(std::weak_ptr<TimerService> timers);

}  // namespace qv::base
