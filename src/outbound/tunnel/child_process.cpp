#include "outbound/tunnel/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
  // The exec's outcome: closed unread when the exec succeeds, the errno when it fails.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errnoError("pipe", err);
  }

  // Everything the child needs is made before the fork: after it, in a process with
  // other threads, the child may only make plain system calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.Path);
  argvStore.insert(argvStore.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {fds[0], fds[1], report[0], report[1]}) ::close(fd);
    return errnoError("fork", err);
  }
  if (pid == 0) {
    // The transport dies with the thread that started it (the tunnel's supervisor, which
    // lives as long as the run), so a Core killed outright leaves no transport behind
    // holding its port; a parent already gone before this line counts the same.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Above the standard three first, so that the dup2s below cannot overwrite them.
    int rep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    int errw = ::fcntl(fds[1], F_DUPFD, 3);
    int devnull = ::open("/dev/null", O_RDWR);
    if (rep < 0 || errw < 0 || devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 ||
        ::dup2(errw, 2) < 0) {
      int err = errno;
      if (rep >= 0) (void)!::write(rep, &err, sizeof err);
      ::_exit(127);
    }
    // Descriptors this process opened without close-on-exec (sockets, the TUN device,
    // listeners) must not live on in the child; the report pipe closes at the exec.
    ::close_range(3, rep - 1, 0);
    ::close_range(rep + 1, ~0U, 0);
    // Default signal handling and an empty mask, whatever this process set.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environ);
    int err = errno;
    (void)!::write(rep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Errorf("exec %q: %w", cmd.Path, base::ErrnoError(childErr));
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
