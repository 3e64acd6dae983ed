#include "base/runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <optional>

namespace qv::base {

namespace asio = boost::asio;

namespace {

// One event loop with the guard that keeps it running while it has nothing to do.
struct EventLoop {
  explicit EventLoop(int concurrencyHint) : io(concurrencyHint) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
};

}  // namespace

struct Runtime::Pool {
  explicit Pool(unsigned loopCount) {
    for (unsigned i = 0; i < loopCount; ++i) loops.push_back(std::make_unique<EventLoop>(1));
  }
  EventLoop shared{BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::mutex mu;  // guards running
  std::condition_variable idle;
  unsigned running = 0;  // threads still inside run(), of the pool and of the loops
};

Runtime::Runtime(Options opts)
    : opts_(opts), timers_(std::make_shared<TimerService>()), pool_(std::make_unique<Pool>(opts.Loops)) {
  std::tie(root_, cancelRoot_) = NewRoot(timers_);
}

// An owner that did not stop it gets no grace: what is pending is dropped at once.
Runtime::~Runtime() {
  Stop(std::chrono::steady_clock::now()).ok();
}

// Each loop sleeps in its own wait between events, and at a host's usual load most of a short
// connection's cost is those sleeps and wake-ups: fewer, busier loops spend less per
// connection, and a few already carry more than a machine's link.
unsigned Runtime::LoopsPerMachine() {
  return std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
}

asio::io_context& Runtime::Io() {
  return pool_->shared.io;
}

asio::io_context& Runtime::Loop(size_t i) {
  return pool_->loops.at(i)->io;
}

Error Runtime::Start() {
  std::lock_guard lock(mu_);
  if (state_ != State::kNew) return New("runtime: already started");
  unsigned n = opts_.Threads ? opts_.Threads : std::max(2u, std::thread::hardware_concurrency());
  {
    std::lock_guard plock(pool_->mu);
    pool_->running = n + static_cast<unsigned>(pool_->loops.size());
  }
  auto run = [p = pool_.get()](EventLoop* l) {
    l->io.run();
    std::lock_guard plock(p->mu);
    if (--p->running == 0) p->idle.notify_all();
  };
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back(run, &pool_->shared);
  for (auto& l : pool_->loops) threads_.emplace_back(run, l.get());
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
  pool_->shared.work.reset();
  for (auto& l : pool_->loops) l->work.reset();
  Error err;
  if (!threads.empty()) {
    std::unique_lock plock(pool_->mu);
    auto done = [&] { return pool_->running == 0; };
    bool finished = deadline == Deadline::max() ? (pool_->idle.wait(plock, done), true)
                                                : pool_->idle.wait_until(plock, deadline, done);
    if (!finished) err = New("runtime: work still pending at the deadline");
  }
  pool_->shared.io.stop();
  for (auto& l : pool_->loops) l->io.stop();
  for (auto& t : threads) t.join();
  timers_->Stop();
  return err;
}

}  // namespace qv::base
