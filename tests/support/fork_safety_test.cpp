// The helpers that start a test's programs, called while other threads of the test allocate:
// a thread may hold the allocator's lock (or the sanitizer's) at the fork, and a child that
// then allocated before its exec would wait on that lock for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Allocations from call stacks that keep changing, the way a busy test's threads make them:
// a chain of calls whose every link is one of four functions, picked by two bits of a path, so
// each new path is a call stack the sanitizer has not seen and must store (its store's lock is
// the one a child was found stuck on). Thirteen links fit within the 30 frames it records.
constexpr int kLinks = 13;
volatile unsigned g_sink[4];

[[gnu::noinline]] void Leaf(uint64_t path) {
  char* held[4];
  for (unsigned i = 0; i < 4; ++i) held[i] = new char[16 + (path >> (3 * i)) % 512];
  for (char* p : held) delete[] p;
}

template <int K>
[[gnu::noinline]] void Link(uint64_t path, int depth);
using LinkFn = void (*)(uint64_t, int);
constexpr LinkFn kLinkFns[4] = {Link<0>, Link<1>, Link<2>, Link<3>};

template <int K>
void Link(uint64_t path, int depth) {
  g_sink[K] = g_sink[K] + 1;  // four bodies, never folded into one
  if (depth == 0)
    Leaf(path);
  else
    kLinkFns[(path >> (2 * depth)) & 3](path, depth - 1);
  asm volatile("" ::: "memory");  // no tail call: each link stays a frame of its own
}

// A path from an index: consecutive indexes spread over every link's bits.
uint64_t PathOf(uint64_t index) { return ((index * 0x9E3779B1u) & ((1u << (2 * kLinks)) - 1)) << 2; }

// Four threads: most allocations from a few thousand stacks seen before, and a new stack from
// each thread every quarter of a millisecond for the first 3 s, then every millisecond, so the
// store keeps growing at a bounded pace (at most a few megabytes a second) while the calls run.
class Churn {
 public:
  explicit Churn(int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, i] {
        std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1u);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (!stop_.load(std::memory_order_relaxed)) {
          Link<0>(PathOf(rng() % 4096), kLinks);
          if (auto now = std::chrono::steady_clock::now(); now >= next) {
            Link<0>(PathOf(4096 + fresh_.fetch_add(1, std::memory_order_relaxed)), kLinks);
            next = now + (now - start < 3s ? 250us : 1ms);
          }
        }
      });
  }
  ~Churn() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  static inline std::atomic<uint64_t> fresh_{0};  // across the cases: each new stack is new
  std::vector<std::thread> threads_;
};

// Kills every child of this process once a call has run past its limit, so that a child
// stuck before its exec ends and the call returns; says whether it had to.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs call; true when it ended within limit on its own.
  bool Within(std::chrono::milliseconds limit, const std::function<void()>& call) {
    {
      std::lock_guard<std::mutex> l(mu_);
      deadline_ = std::chrono::steady_clock::now() + limit;
      armed_ = true;
      fired_ = false;
    }
    cv_.notify_all();
    call();
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    return !fired_ && std::chrono::steady_clock::now() <= deadline_;
  }

 private:
  static void killChildren() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    while (dirent* t = readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      std::string kids = Slurp(std::string("/proc/self/task/") + t->d_name + "/children");
      for (size_t at = 0; at < kids.size();) {
        size_t end = kids.find(' ', at);
        if (end == std::string::npos) end = kids.size();
        if (end > at) ::kill(std::stoi(kids.substr(at, end - at)), SIGKILL);
        at = end + 1;
      }
    }
    closedir(tasks);
  }
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!quit_) {
      if (!armed_ || fired_) {
        cv_.wait(l);
        continue;
      }
      if (cv_.wait_until(l, deadline_) == std::cv_status::timeout && armed_ && !fired_) {
        fired_ = true;
        killChildren();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false, armed_ = false, fired_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// A Unix socket every user may reach that answers each request with 200 "ok".
class OkServer {
 public:
  OkServer() : path(dir_.path + "/ok.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    ::chmod(path.c_str(), 0777);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(c, kAnswer, sizeof kAnswer - 1);
        ::close(c);
      }
    });
  }
  ~OkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

 private:
  TempRoot dir_;

 public:
  const std::string path;

 private:
  int fd_ = -1;
  std::thread thread_;
};

struct Start {
  const char* name;
  bool needsRoot;
  // One start, checked: "" when the program ran as asked, else what went wrong.
  std::function<std::string(const OkServer&, const TempRoot&)> once;
};

const Start kStarts[] = {
    {"RunProgram", false,
     [](const OkServer&, const TempRoot&) -> std::string {
       auto r = RunProgram({"/bin/true"});
       return r.status == 0 ? "" : "status " + std::to_string(r.status) + " " + r.err;
     }},
    {"RunProgramWithAnEnvironment", false,
     [](const OkServer&, const TempRoot&) -> std::string {
       ProgramOptions o;
       o.env = {{"QV_FORK_PROBE", "set"}};
       o.unset = {"HOME"};
       auto r = RunProgram({"/bin/sh", "-c", "test \"$QV_FORK_PROBE\" = set && test -z \"${HOME+x}\""}, o);
       return r.status == 0 ? "" : "status " + std::to_string(r.status) + " " + r.err;
     }},
    {"RunProgramAsAnotherUser", true,
     [](const OkServer&, const TempRoot&) -> std::string {
       ProgramOptions o;
       o.uid = 65534;
       o.cwd = "/";
       auto r = RunProgram({"/usr/bin/id", "-u"}, o);
       return r.status == 0 && r.out == "65534\n" ? "" : "status " + std::to_string(r.status) + " " + r.out + r.err;
     }},
    {"CurlAs", false,
     [](const OkServer& ok, const TempRoot&) -> std::string {
       auto a = CurlAs(0, ok.path, "GET", "/probe");
       return a.status == 200 && a.body == "ok" ? "" : "HTTP " + std::to_string(a.status) + " " + a.body;
     }},
    {"CurlAsAnotherUser", true,
     [](const OkServer& ok, const TempRoot&) -> std::string {
       auto a = CurlAs(65534, ok.path, "POST", "/probe", "{}");
       return a.status == 200 && a.body == "ok" ? "" : "HTTP " + std::to_string(a.status) + " " + a.body;
     }},
    {"ProgramStart", false,
     [](const OkServer&, const TempRoot& dir) -> std::string {
       Program p;
       ProgramStart how;
       how.env = {"QV_FORK_PROBE=set"};
       if (!p.Start({"sh", "-c", "echo \"$QV_FORK_PROBE\""}, dir.path + "/out", how)) return "not started";
       int st = p.Wait(60s);
       return st == 0 && p.Output() == "set\n" ? "" : "status " + std::to_string(st) + " " + p.Output();
     }},
};

class ForkSafety : public ::testing::TestWithParam<Start> {};

// Each helper, 200 times, beside four threads that allocate without pause: every program
// runs as asked and each call ends well within 2 s.
TEST_P(ForkSafety, AChildStartsBesideThreadsThatAllocate) {
  const Start& start = GetParam();
  if (start.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  OkServer ok;
  TempRoot dir;
  Watchdog watchdog;
  Churn churn(4);
  int late = 0;
  std::string firstFault;
  for (int i = 0; i < 200; ++i) {
    std::string fault;
    if (!watchdog.Within(2s, [&] { fault = start.once(ok, dir); })) ++late;
    if (!fault.empty() && firstFault.empty()) firstFault = "call " + std::to_string(i) + ": " + fault;
  }
  EXPECT_EQ(late, 0) << "calls that did not end within 2 s";
  EXPECT_EQ(firstFault, "");
}

INSTANTIATE_TEST_SUITE_P(Helpers, ForkSafety, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::testing
