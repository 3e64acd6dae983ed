#include "outbound/tunnel/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/syserr.h"

extern char** environ;

namespace qv::tunnel {

namespace {
base::Error errnoError(std::string_view what, int err) {
  return base::ErrnoError(err, what);
}
}  // namespace

ChildProcess::~ChildProcess() {
  // A child that was started but never waited for would linger as a zombie; the
  // owner always waits, so nothing is done here beyond what the owner did.
}

base::Error ChildProcess::Start(const Command& cmd, int* stderrFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // Descriptors this process opened without close-on-exec (sockets, the TUN device,
  // listeners) must not live on in the child, which may outlast us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.path);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Errorf("exec %q: %w", cmd.path, base::ErrnoError(rc));
  }
  std::lock_guard<std::mutex> lk(mu_);
  pid_ = pid;
  reaped_ = false;
  *stderrFd = fds[0];
  return {};
}

base::Error ChildProcess::Kill() {
  std::lock_guard<std::mutex> lk(mu_);
  if (pid_ <= 0) return {};
  if (reaped_) return base::New("process already finished");
  if (::kill(pid_, SIGKILL) != 0) return errnoError("kill", errno);
  return {};
}

base::Error ChildProcess::Wait() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pid_ <= 0) return base::New("process not started");
    if (reaped_) return base::New("wait: process already reaped");
    pid = pid_;
  }
  // Wait for the exit without reaping, so the pid stays ours while Kill may still run.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return errnoError("wait", errno);
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return base::New("process ended abnormally");
}

}  // namespace qv::tunnel
