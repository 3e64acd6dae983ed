/*
 * Spawns the Core through posix_spawn, points its output at the log file, and waits for and reaps
 * it. Start hands back an ExecStartedProcess holding the pid and a platform handle. Its Wait
 * follows the handle, which can be interrupted through the context, and calls waitpid only after
 * that, so a cancelled wait leaves the child unreaped.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "guardian/corerunner/corerunner_internal.h"
#include "guardian/corerunner/runner.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/proc/process.h"
#include "platform/syserr/syserr.h"

namespace qv::corerunner {

using base::Error;
using base::Errorf;

namespace {

// The handle serves to terminate and observe the child, the pid to reap it. Once Wait has reaped
// the child its status is spent, so a second call would normally get ECHILD from waitpid and
// return that as an error.
class ExecStartedProcess : public StartedProcess {
 public:
  ExecStartedProcess(pid_t pid, platform::ProcessHandle h) : pid_(pid), handle_(std::move(h)) {}
  int PID() const override { return pid_; }

  Error Terminate() override { return platform::TerminateProcess(handle_); }

  Error Wait(const base::Context& ctx) override {
    for (;;) {
      auto code = platform::GetExitCodeProcess(handle_);
      // A failed query also leaves the loop, and waitpid then gives the verdict.
      if (!code.ok() || *code != platform::kStillActive) break;
      if (ctx.Done()) return ctx.Err();
      // Blocks until the Core ends; the short sleep only covers an exit status not yet
      // readable when the end is seen (or a wait that could not be set up).
      if (platform::WaitForProcessEnd(handle_, ctx)) {
        auto again = platform::GetExitCodeProcess(handle_);
        if (!again.ok() || *again != platform::kStillActive) break;
      }
      if (!ctx.WaitFor(std::chrono::milliseconds(20))) return ctx.Err();
    }
    int status = 0;
    pid_t r;
    // A signal handler running in this thread can interrupt waitpid; without the retry that would
    // be reported as a failed wait and the status would stay uncollected.
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return platform::ErrnoError(errno, "wait");
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return {};
      return Errorf("exit status %d", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
      // SIGKILL has fixed text; other signals take strsignal's name in lower case, so SIGTERM
      // reads "signal: terminated".
      std::string name = WTERMSIG(status) == SIGKILL ? "killed" : base::ToLower(strsignal(WTERMSIG(status)));
      return Errorf("signal: %s", name);
    }
    return Errorf("wait status %d", status);
  }

 private:
  pid_t pid_;
  platform::ProcessHandle handle_;
};

// Opens the Core log for appending, moving a full one aside first.
base::Result<int> openCoreLog(const std::string& path, long long limit) {
  struct stat st;
  // A log of exactly the limit is already moved, and the rename replaces an earlier ".1", so one
  // old log is kept. The size is looked at only when a Core starts; a running Core can write past
  // the limit.
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= limit) ::rename(path.c_str(), (path + ".1").c_str());
  // O_CLOEXEC keeps this descriptor out of spawned programs; the copies made by dup2 for stdout
  // and stderr do not carry the flag and stay open in the Core.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::ErrnoError(errno, "open", path);
  (void)secdir::RestrictToAdministrators(path);
  return fd;
}

class OSProcessOperations : public ProcessOperations {
 public:
  explicit OSProcessOperations(std::string logPath) : logPath_(std::move(logPath)) {
    if (logPath_.empty()) logPath_ = platform::ProgramDataDir() + "/qv.log";
  }

  base::Result<Process> Inspect(int pid) override {
    auto r = procid::InspectWindowsProcess(pid, false);
    if (!r.ok()) return r.error();
    return r->Process;
  }

  base::Result<std::shared_ptr<StartedProcess>> Start(const std::string& executable,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env) override {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int logFd = -1;
    // A log that cannot be opened does not stop the start: no dup2 is queued, and the Core
    // inherits the Guardian's own stdout and stderr.
    auto log = openCoreLog(logPath_, kCoreLogLimit);
    if (log.ok()) {
      logFd = *log;
      posix_spawn_file_actions_adddup2(&fa, logFd, 1);
      posix_spawn_file_actions_adddup2(&fa, logFd, 2);
    } else {
      base::Logf("guardian_core_log_unavailable path=%s err=%v", logPath_, log.error());
    }
    // Its own session: the Core outlives the Guardian and the Guardian's terminal.
    sigset_t none, defaults;
    // Blocked and ignored signals survive an exec, so without the empty mask and these defaults
    // the Core could start deaf to a signal the Guardian blocks or ignores.
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argvStore;
    argvStore.push_back(executable);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into argvStore and envStore, so neither vector may change between here and
    // the spawn. Both arrays must end in a null pointer.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (logFd >= 0) ::close(logFd);
    // posix_spawn returns the error number instead of setting errno, hence rc here.
    if (rc != 0) return platform::ErrnoError(rc, "fork/exec", executable);
    // Not yet reaped, so the id cannot have been reused.
    auto h = platform::OpenProcess(pid);
    if (!h.ok()) return Errorf("open started process %d: %w", pid, h.error());
    return std::shared_ptr<StartedProcess>(std::make_shared<ExecStartedProcess>(pid, std::move(*h)));
  }

 private:
  std::string logPath_;
};

}  // namespace

std::shared_ptr<ProcessOperations> osProcessOperations(std::string logPath) {
  return std::make_shared<OSProcessOperations>(std::move(logPath));
}

}  // namespace qv::corerunner
