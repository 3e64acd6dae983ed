#include "base/runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <optional>

namespace qv::base {

namespace asio = boost::asio;

struct Runtime::Pool {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::mutex mu;  // guards running
  std::condition_variable idle;
  unsigned running = 0;  // pool threads still inside io.run()
};

Runtime::Runtime(Options opts)
    : opts_(opts), timers_(std::make_shared<TimerService>()), pool_(std::make_unique<Pool>()) {
  std::tie(root_, cancelRoot_) = NewRoot(timers_);
}

// An owner that did not stop it gets no grace: what is pending is dropped at once.
Runtime::~Runtime() {
  Stop(std::chrono::steady_clock::now()).ok();
}

asio::io_context& Runtime::Io() {
  return pool_->io;
}

Error Runtime::Start() {
  std::lock_guard lock(mu_);
  if (state_ != State::kNew) return New("runtime: already started");
  unsigned n = opts_.threads ? opts_.threads : std::max(2u, std::thread::hardware_concurrency());
  {
    std::lock_guard plock(pool_->mu);
    pool_->running = n;
  }
  for (unsigned i = 0; i < n; ++i)
    threads_.emplace_back([p = pool_.get()] {
      p->io.run();
      std::lock_guard plock(p->mu);
      if (--p->running == 0) p->idle.notify_all();
    });
  state_ = State::kRunning;
  return {};
}

Error Runtime::Stop(Deadline deadline) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& t : threads_)
      if (t.get_id() == std::this_thread::get_id())
        return New("runtime: Stop called from one of its own threads");
    if (state_ == State::kStopped) return {};
    state_ = State::kStopped;
    threads.swap(threads_);
  }
  cancelRoot_({});
  pool_->work.reset();
  Error err;
  if (!threads.empty()) {
    std::unique_lock plock(pool_->mu);
    auto done = [&] { return pool_->running == 0; };
    bool finished = deadline == Deadline::max() ? (pool_->idle.wait(plock, done), true)
                                                : pool_->idle.wait_until(plock, deadline, done);
    if (!finished) err = New("runtime: work still pending at the deadline");
  }
  pool_->io.stop();
  for (auto& t : threads) t.join();
  timers_->Stop();
  return err;
}

}  // namespace qv::base
