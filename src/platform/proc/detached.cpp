#include "platform/proc/detached.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"

extern char** environ;

namespace qv::platform {

base::Result<int> StartDetachedProcess(const std::vector<std::string>& argv, int outFd) {
  if (argv.empty()) return base::New("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe");
  // Two forks: the middle one ends at once, so the program is nobody's child here.
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::ErrnoError(e, "fork");
  }
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) {
      if (pid > 0) (void)!::write(report[1], &pid, sizeof pid);
      _exit(pid > 0 ? 0 : 1);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::execve(args[0], args.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = 0;
  int execErr = 0;
  ssize_t n = ::read(report[0], &pid, sizeof pid);
  ssize_t m = n == sizeof pid ? ::read(report[0], &execErr, sizeof execErr) : 0;
  ::close(report[0]);
  if (n != sizeof pid || pid <= 0) return base::New("could not start the detached process");
  if (m == sizeof execErr) return base::ErrnoError(execErr, "start", argv[0]);
  return static_cast<int>(pid);
}

}  // namespace qv::platform
