/*
 * Runs a shutdown as a stack of named undo steps, each on a thread of its own with a time budget,
 * so that a stuck or throwing step does not keep the later ones from running. Steps are pushed
 * while the run starts and unwound once, newest first. A step that overruns is left running and
 * its state is kept until the ledger is destroyed. The watchdog is the last resort beside it:
 * unless disarmed before its deadline, it logs the stacks and ends the process.
 */
#include "core/supervisor/ledger.h"

#include <dirent.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include "base/bounded_thread.h"
#include "base/format.h"
#include "base/log.h"

namespace qv::supervisor {

namespace {

std::string callerTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  // The result may be null when memory is short, in which case each frame is printed as "?". It is
  // one block, so a single free releases all the strings.
  char** syms = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += syms ? syms[i] : "?";
    out += "\n";
  }
  free(syms);
  return out;
}

// A file that cannot be read gives an empty string, which suits threads that end while they are
// being listed.
std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

// Shared by the ledger and the step's thread, so a step that returns after its budget still has
// valid state to write its result to.
struct TeardownLedger::Running {
  std::mutex mu;  // guards done, panic
  std::condition_variable cv;
  bool done = false;
  std::string panic;
  std::thread thread;
};

namespace {

// The outcome's log line; a step that returned logs nothing.
void logTeardownOutcome(const std::string& name, base::Duration elapsed, bool timedOut,
                        const std::string& panic) {
  if (timedOut) {
    base::Logf(
        "the teardown step %q did not return within its budget (%s); it is skipped and the restore continues "
        "— that "
        "step may not have finished",
        name, base::FormatDuration(base::RoundDuration(elapsed, std::chrono::milliseconds(1))));
  } else if (!panic.empty()) {
    base::Logf("the teardown step %q panicked; it was contained and the restore continues: %s", name, panic);
  }
}

// The stacks of every thread of the process (what the kernel tells of each, and a symbol
// trace of the calling one), cut at max bytes.
std::string dumpStacks(size_t max = 1 << 20) {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    std::vector<std::string> tids;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(e->d_name);
    closedir(d);
    // Thread ids are sorted as numbers, so 999 comes before 1000, which a text sort would reverse.
    std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
      return std::atol(a.c_str()) < std::atol(b.c_str());
    });
    for (const auto& t : tids) {
      std::string dir = "/proc/self/task/" + t;
      out += base::Sprintf("thread %s (%s) waiting in %s\n", t, readSmall(dir + "/comm"),
                           readSmall(dir + "/wchan"));
      std::string kstack = readSmall(dir + "/stack");
      if (!kstack.empty()) out += kstack + "\n";
      if (out.size() >= max) break;
    }
  }
  out += "calling thread:\n" + callerTrace();
  // The calling thread's trace comes last, so it is the first part lost when the text exceeds the
  // limit.
  if (out.size() > max) out.resize(max);
  return out;
}

// Collects the stacks, logs the forced-exit line with them and ends the process with
// status 1 through exitFn (std::_Exit when none), running no other cleanup.
void dumpAndExit(base::Duration after, const std::function<void(int)>& exitFn) {
  std::string stacks = dumpStacks();
  base::Logf("⚠ shutdown timed out after %s: cleanup is stuck, forcing an exit. stacks of all threads:\n%s",
             base::FormatDuration(after), stacks);
  // An exitFn may return, for example in a test; the process then goes on, because _Exit is
  // reached only without one.
  if (exitFn) {
    exitFn(1);
    return;
  }
  std::_Exit(1);
}

}  // namespace

TeardownLedger::~TeardownLedger() {
  for (auto& r : overrun_) {
    bool done;
    {
      std::lock_guard<std::mutex> l(r->mu);
      done = r->done;
    }
    if (!r->thread.joinable()) continue;
    if (done) {
      // The step has already reported its end, so this join waits just for the thread's last
      // instructions.
      r->thread.join();
    } else {
      // A step that never returned keeps what it holds; the watchdog ends the process
      // if it keeps the shutdown from finishing. done is set as the step's thread returns.
      base::KeepOverrunThread(std::move(r->thread), [r] {
        std::lock_guard<std::mutex> l(r->mu);
        return r->done;
      });
    }
  }
}

void TeardownLedger::PushBounded(std::string name, base::Duration budget, std::function<void()> fn) {
  // An empty function leaves no entry, so it does not appear in Names or among the outcomes.
  if (!fn) return;
  std::lock_guard<std::mutex> l(mu_);
  steps_.push_back({std::move(name), budget, std::move(fn)});
}

std::vector<std::string> TeardownLedger::Names() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& s : steps_) out.push_back(s.Name);
  return out;
}

std::vector<TeardownOutcome> TeardownLedger::Unwind() {
  std::vector<Step> steps;
  base::Duration budget;
  std::function<void(const TeardownOutcome&)> observer;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second call returns an empty list and runs nothing, so the undo steps cannot run twice.
    if (unwound_) return {};
    unwound_ = true;
    // The steps are copied under the lock and run outside it, so a step may call PushBounded or
    // Names without a deadlock. What it pushes is not part of this pass.
    steps = steps_;
    budget = budget_;
    observer = onRecord_;
  }
  // A step's own positive budget wins, then the ledger's, then kDefaultBudget; zero or less means
  // "not set" at both levels.
  base::Duration def = budget > base::Duration::zero() ? budget : kDefaultBudget;
  std::vector<TeardownOutcome> out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    auto o = runStep(*it, def);
    out.push_back(o);
    if (observer) observer(o);
    logTeardownOutcome(o.Name, o.Elapsed, o.TimedOut, o.Panic);
  }
  return out;
}

TeardownOutcome TeardownLedger::runStep(const Step& s, base::Duration def) {
  auto r = std::make_shared<Running>();
  auto start = std::chrono::steady_clock::now();
  // The function is copied into the thread, because an overrunning step can outlive the list it
  // came from.
  auto fn = s.Fn;
  r->thread = std::thread([r, fn] {
    std::string panic;
    try {
      // An exception leaving a thread's function would terminate the process, so it is caught here
      // and becomes text. The trace is taken in the handler and shows that place, not the throw.
      fn();
    } catch (const std::exception& e) {
      panic = base::Sprintf("%v\n%s", e.what(), callerTrace());
    } catch (...) {
      panic = base::Sprintf("%v\n%s", "unknown exception", callerTrace());
    }
    std::lock_guard<std::mutex> l(r->mu);
    r->done = true;
    r->panic = std::move(panic);
    r->cv.notify_all();
  });
  base::Duration budget = s.Budget > base::Duration::zero() ? s.Budget : def;
  TeardownOutcome o;
  o.Name = s.Name;
  {
    std::unique_lock<std::mutex> l(r->mu);
    // The predicate is checked under the lock, so a step that ended before the wait began is seen
    // at once and spurious wakeups do not count.
    bool done = r->cv.wait_for(l, budget, [&] { return r->done; });
    o.TimedOut = !done;
    if (done) o.Panic = r->panic;
  }
  o.Elapsed = std::chrono::steady_clock::now() - start;
  if (!o.TimedOut) {
    r->thread.join();
  } else {
    overrun_.push_back(r);
  }
  return o;
}

Watchdog::~Watchdog() {
  Disarm();
}

void Watchdog::Arm(base::Duration after, std::function<void(int)> exitFn) {
  std::lock_guard<std::mutex> l(mu_);
  // One use per object: a second Arm is ignored, and so is an Arm that comes after Disarm.
  if (armed_ || disarmed_) return;
  armed_ = true;
  // The deadline is fixed before the thread starts, so a slow thread start does not lengthen the
  // time allowed.
  auto deadline = std::chrono::steady_clock::now() + after;
  thread_ = std::thread([this, after, deadline, exitFn = std::move(exitFn)] {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (cv_.wait_until(lk, deadline, [this] { return disarmed_; })) return;
    }
    // The lock is released by now, so exitFn can call Disarm without blocking on it.
    dumpAndExit(after, exitFn);
  });
}

void Watchdog::Disarm() {
  {
    std::lock_guard<std::mutex> l(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Disarm coming from exitFn skips the join. From another
  // thread it waits until the watchdog's thread has ended.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace qv::supervisor
