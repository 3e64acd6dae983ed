#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace qv::testing {

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& opts) {
  ProgramResult r;
  int outp[2], errp[2], inp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0 || pipe2(inp, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    // Standard input is an empty pipe: no terminal, and reads see the end at once.
    dup2(inp[0], 0);
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    for (const auto& k : opts.unset) unsetenv(k.c_str());
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.uid) {
      if (setgid(65534) != 0 || setuid(*opts.uid) != 0) _exit(126);
    }
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execve(a[0], a.data(), environ);
    _exit(127);
  }
  close(outp[1]);
  close(errp[1]);
  close(inp[0]);
  close(inp[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

TempRoot::TempRoot() {
  char t[] = "/tmp/qv-root-XXXXXX";
  path = mkdtemp(t);
  chmod(path.c_str(), 0755);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace qv::testing
