#include "base/context.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {

using TimePoint = Context::TimePoint;

struct Context::State {
  std::mutex mu;  // guards every field below
  std::condition_variable ended;
  bool done = false;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<State>> children;
  // Where this context is registered, so that ending it (or dropping it) unhooks it.
  std::weak_ptr<State> parent;
  uint64_t parent_slot = 0;
  // Serves the deadlines of this tree; empty below Background().
  std::weak_ptr<TimerService> timers;
  // Where this context's own deadline is queued.
  std::weak_ptr<TimerService> timer_owner;
  uint64_t timer_slot = 0;

  ~State();
};

namespace {

void End(const std::shared_ptr<Context::State>& s, Error err, Error cause);

// Serves the deadlines of trees rooted at Background(). Never destroyed, so a context
// made while the process exits is still safe; its thread is stopped and joined at exit,
// after which deadlines are seen only when asked.
std::shared_ptr<TimerService> FallbackTimers() {
  static auto* t = [] {
    auto* p = new std::shared_ptr<TimerService>(std::make_shared<TimerService>());
    std::atexit([] { FallbackTimers()->Stop(); });
    return p;
  }();
  return *t;
}

void Unhook(const std::weak_ptr<Context::State>& parent, uint64_t slot,
            const std::weak_ptr<TimerService>& owner, uint64_t timer) {
  if (timer)
    if (auto t = owner.lock()) t->Cancel(timer);
  if (!slot) return;
  if (auto p = parent.lock()) {
    std::lock_guard lock(p->mu);
    p->children.erase(slot);
  }
}

void End(const std::shared_ptr<Context::State>& s, Error err, Error cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<Context::State>> children;
  std::weak_ptr<Context::State> parent;
  std::weak_ptr<TimerService> owner;
  uint64_t slot, timer;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    s->cause = cause ? cause : err;
    callbacks.swap(s->callbacks);
    children.swap(s->children);
    parent = std::move(s->parent);
    slot = std::exchange(s->parent_slot, 0);
    timer = std::exchange(s->timer_slot, 0);
    owner = s->timer_owner;
  }
  s->ended.notify_all();
  Unhook(parent, slot, owner, timer);
  for (auto& [id, w] : children)
    if (auto c = w.lock()) End(c, err, cause ? cause : err);
  for (auto& [id, f] : callbacks) f();
}

}  // namespace

Context::State::~State() {
  Unhook(parent, parent_slot, timer_owner, timer_slot);
}

struct ContextAccess {
  static std::pair<Context, CancelFunc> NewRoot(std::weak_ptr<TimerService> timers) {
    auto s = std::make_shared<Context::State>();
    s->timers = std::move(timers);
    CancelFunc cancel = [s](Error cause) { End(s, ErrCanceled, std::move(cause)); };
    return {Context(s), cancel};
  }
  static std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<TimePoint> at) {
    auto s = std::make_shared<Context::State>();
    auto p = parent.s_;
    Error parent_err, parent_cause;
    if (p) {
      std::lock_guard lock(p->mu);
      s->deadline = p->deadline;
      s->timers = p->timers;
      if (p->done) {
        parent_err = p->err;
        parent_cause = p->cause;
      } else {
        s->parent = p;
        s->parent_slot = p->next_id++;
        p->children[s->parent_slot] = s;
      }
    }
    Context child(s);
    CancelFunc cancel = [s](Error cause) { End(s, ErrCanceled, std::move(cause)); };
    if (parent_err) {
      End(s, parent_err, parent_cause);
      return {child, cancel};
    }
    if (at && (!s->deadline || *at < *s->deadline)) {
      {
        std::lock_guard lock(s->mu);
        s->deadline = at;
      }
      if (*at <= std::chrono::steady_clock::now()) {
        End(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
      } else {
        auto timers = s->timers.lock();
        if (!timers) timers = FallbackTimers();
        std::weak_ptr<Context::State> w = s;
        uint64_t id = timers->At(*at, [w] {
          if (auto st = w.lock()) End(st, ErrDeadlineExceeded, ErrDeadlineExceeded);
        });
        std::lock_guard lock(s->mu);
        if (s->done) {
          timers->Cancel(id);
        } else {
          s->timer_slot = id;
          s->timer_owner = timers;
        }
      }
    }
    return {child, cancel};
  }
};

Context Context::Background() {
  return Context();
}

namespace {
// A parent ends before its children do (they are ended right after it), so a child
// also answers from its nearest ended ancestor: whoever saw the parent end never sees
// the child still running. A deadline that has passed counts as the end even before its
// timer has run the callbacks (which this never does: callbacks run only on the timer
// thread or the thread that cancels).
std::pair<Error, Error> EndedState(const std::shared_ptr<Context::State>& start) {
  auto s = start;
  std::optional<TimePoint> deadline;
  while (s) {
    std::shared_ptr<Context::State> up;
    {
      std::lock_guard lock(s->mu);
      if (s->done) return {s->err, s->cause};
      if (s == start) deadline = s->deadline;  // inherited, so the earliest of the chain
      up = s->parent.lock();
    }
    s = std::move(up);
  }
  if (deadline && *deadline <= std::chrono::steady_clock::now())
    return {ErrDeadlineExceeded, ErrDeadlineExceeded};
  return {};
}
}  // namespace

bool Context::Done() const {
  return static_cast<bool>(EndedState(s_).first);
}

Error Context::Err() const {
  return EndedState(s_).first;
}

Error Context::Cause() const {
  return EndedState(s_).second;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Duration d) const {
  if (!s_) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  auto until = d > TimePoint::max() - now ? TimePoint::max() : now + d;
  {
    std::unique_lock lock(s_->mu);
    // Wakes at the deadline too, so an expired context answers without its timer.
    auto wake = s_->deadline && *s_->deadline < until ? *s_->deadline : until;
    if (d.count() > 0) {
      if (wake == TimePoint::max())
        s_->ended.wait(lock, [&] { return s_->done; });
      else
        s_->ended.wait_until(lock, wake, [&] { return s_->done; });
    }
    if (s_->done) return false;
  }
  return !Done() && std::chrono::steady_clock::now() >= until;
}

uint64_t Context::OnDone(std::function<void()> f) const {
  if (!s_ || !f) return 0;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks[id] = std::move(f);
      return id;
    }
  }
  f();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!s_ || !id) return;
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextAccess::NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  auto now = std::chrono::steady_clock::now();
  // A timeout too long for the clock is no deadline at all.
  if (d > TimePoint::max() - now) return ContextAccess::NewChild(parent, std::nullopt);
  return ContextAccess::NewChild(parent, now + d);
}

std::pair<Context, CancelFunc> NewRoot(std::weak_ptr<TimerService> timers) {
  return ContextAccess::NewRoot(std::move(timers));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point at) {
  if (at == TimePoint::max()) return ContextAccess::NewChild(parent, std::nullopt);
  return ContextAccess::NewChild(parent, at);
}

}  // namespace qv::base
