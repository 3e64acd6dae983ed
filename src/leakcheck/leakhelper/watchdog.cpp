#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/bounded_thread.h"
#include "base/syserr.h"
#include "leakcheck/leakhelper/leakhelper.h"

extern char** environ;

namespace qv::leakhelper {

void RunWatchdog(int inputFd, std::shared_ptr<Ops> ops) {
  char sink[4096];
  for (;;) {
    ssize_t n = ::read(inputFd, sink, sizeof sink);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  (void)ops->Restore(ctx);
  cancel({});
}

base::Result<std::function<void()>> StartWatchdog(const std::string& exe) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  std::vector<std::string> args = {exe, "leakcheck-helper", "--watchdog"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  if (rc != 0) {
    ::close(p[1]);
    return base::ErrnoError(rc, "starting the watchdog", exe);
  }
  // The watchdog outlives this call (and may outlive this process): its reaper goes to the
  // keeper of overrun threads, which joins it once the watchdog has ended.
  base::BoundedThread reaper([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  (void)reaper.JoinUntil(std::chrono::steady_clock::now());
  auto w = std::make_shared<int>(p[1]);
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([w, once] { std::call_once(*once, [&] { ::close(*w); }); });
}

}  // namespace qv::leakhelper
