#include "base/context.h"

#include <condition_variable>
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
  uint64_t timer_slot = 0;

  ~State();
};

namespace {

void End(const std::shared_ptr<Context::State>& s, Error err, Error cause);

// One thread serves every deadline in the process. It lives for the whole process
// (never destroyed), so contexts ended during static destruction are still safe.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;
    return *t;
  }

  uint64_t Add(TimePoint at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    uint64_t id = next_++;
    by_id_[id] = queue_.emplace(at, Entry{id, std::move(s)});
    wake_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    queue_.erase(it->second);
    by_id_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while we wait.
      TimePoint next = first->first;
      if (next > std::chrono::steady_clock::now()) {
        wake_.wait_until(lock, next);
        continue;
      }
      Entry e = std::move(first->second);
      by_id_.erase(e.id);
      queue_.erase(first);
      lock.unlock();
      if (auto s = e.state.lock()) End(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, by_id_, next_, started_
  std::condition_variable wake_;
  std::multimap<TimePoint, Entry> queue_;
  std::map<uint64_t, std::multimap<TimePoint, Entry>::iterator> by_id_;
  uint64_t next_ = 1;
  bool started_ = false;
};

void Unhook(const std::weak_ptr<Context::State>& parent, uint64_t slot, uint64_t timer) {
  if (timer) DeadlineTimer::Get().Remove(timer);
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
  }
  s->ended.notify_all();
  Unhook(parent, slot, timer);
  for (auto& [id, w] : children)
    if (auto c = w.lock()) End(c, err, cause ? cause : err);
  for (auto& [id, f] : callbacks) f();
}

}  // namespace

Context::State::~State() {
  Unhook(parent, parent_slot, timer_slot);
}

struct ContextAccess {
  static std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<TimePoint> at) {
    auto s = std::make_shared<Context::State>();
    auto p = parent.s_;
    Error parent_err, parent_cause;
    if (p) {
      std::lock_guard lock(p->mu);
      s->deadline = p->deadline;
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
        uint64_t id = DeadlineTimer::Get().Add(*at, s);
        std::lock_guard lock(s->mu);
        if (s->done) {
          DeadlineTimer::Get().Remove(id);
        } else {
          s->timer_slot = id;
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
// the child still running.
std::pair<Error, Error> EndedState(const std::shared_ptr<Context::State>& start) {
  auto s = start;
  while (s) {
    std::shared_ptr<Context::State> up;
    {
      std::lock_guard lock(s->mu);
      if (s->done) return {s->err, s->cause};
      up = s->parent.lock();
    }
    s = std::move(up);
  }
  return {};
}
}  // namespace

bool Context::Done() const { return static_cast<bool>(EndedState(s_).first); }

Error Context::Err() const { return EndedState(s_).first; }

Error Context::Cause() const { return EndedState(s_).second; }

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
  {
    std::unique_lock lock(s_->mu);
    if (d.count() > 0) s_->ended.wait_for(lock, d, [&] { return s_->done; });
    if (s_->done) return false;
  }
  return !Done();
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

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point at) {
  if (at == TimePoint::max()) return ContextAccess::NewChild(parent, std::nullopt);
  return ContextAccess::NewChild(parent, at);
}

}  // namespace qv::base
