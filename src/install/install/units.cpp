// The server's systemd units, and the outside programs (systemctl, journalctl) this package runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "install/install/install.h"
#include "install/install/install_internal.h"
#include "platform/syserr/syserr.h"

// POSIX leaves this declaration to the program; passing it on gives the child the current
// environment.
extern char** environ;

namespace qv::install {

// Success means exit status 0. With `captured` set, the child's standard output and error share
// one pipe and are appended there in arrival order; with null, the child writes to this process's
// own streams. `argv` needs at least the program name.
base::Error RunTool(const std::vector<std::string>& argv, std::string* captured) {
  // posix_spawnp wants non-const pointers, so it gets a copy; `args` must not change while `p`
  // points into it.
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (captured) {
    // Close-on-exec drops the child's original pipe ends, while the copies made by dup2 on 1 and 2
    // stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::ErrnoError(errno, "pipe");
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, p.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the read loop, or read would never see end of file.
  if (captured) ::close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    if (captured) ::close(fds[0]);
    return platform::ErrnoError(rc, "exec", args[0]);
  }
  // Drained before waitpid: a child that fills the pipe would block, and waiting first would then
  // hang both.
  if (captured) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      captured->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Errorf("exit status %d", WEXITSTATUS(status));
  return base::Errorf("signal: %d", WTERMSIG(status));
}

base::Error RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto e = RunTool(argv, nullptr)) return base::Errorf("systemctl %s: %w", base::Join(args, " "), e);
  return {};
}

base::Error WriteUnitFile(const std::string& path, const std::string& text) {
  // Replaced whole, so a crash never leaves half a unit for systemd to read.
  if (auto e = base::WriteFileAtomic(path, text, 0644)) return base::Errorf("写 %s(需 root): %w", path, e);
  return RunSystemctl({"daemon-reload"});
}

namespace {

// The unit is stopped and disabled while its file still exists, then the file goes, then systemd
// forgets it. The first two results are dropped, so removing a unit that was never there succeeds
// if the reload does.
base::Error uninstallUnit(const std::string& unit) {
  (void)RunSystemctl({"disable", "--now", unit});
  (void)::unlink((std::string(kUnitDir) + "/" + unit).c_str());
  return RunSystemctl({"daemon-reload"});
}

}  // namespace

base::Error UninstallServer() {
  return uninstallUnit("qv-server.service");
}

base::Error UninstallShare(const std::string& name) {
  // The name becomes part of a path that is removed: it must stay one file name.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name == "." || name == "..")
    return base::Errorf("share name %q is not valid", name);
  // "bob" gives qv-share-bob.service. A NUL in the name would have ended the C string early and
  // made unlink act on a different path.
  return uninstallUnit("qv-share-" + name + ".service");
}

std::string UnitState(const std::string& verb, const std::string& unit) {
  std::string out;
  (void)RunTool({"systemctl", verb, unit}, &out);  // inactive and disabled exit non-zero
  // Warnings share the pipe with the answer, so the last line is taken. "inactive" is returned as
  // it is, while a sentence with spaces, or no output at all, becomes "unknown".
  auto lines = base::Split(std::string(base::TrimSpace(out)), "\n");
  std::string word = lines.empty() ? "" : std::string(base::TrimSpace(lines.back()));
  return word.empty() || word.find(' ') != std::string::npos ? "unknown" : word;
}

}  // namespace qv::install
