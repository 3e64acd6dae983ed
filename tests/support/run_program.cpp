#include "support/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "support/trees.h"

extern char** environ;

namespace qv::testing {

using namespace std::chrono_literals;

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // The entries asked for, then this process's own but those they replace or take out.
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto named = [&](const std::string& n) { return name(entry) == name(n); };
    if (std::none_of(unset.begin(), unset.end(), named) && std::none_of(set.begin(), set.end(), named))
      env.emplace_back(entry);
  }
  return env;
}

std::string FindInPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = std::min(dirs.find(':', from), dirs.size());
    std::string dir(dirs.substr(from, to - from));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

std::vector<std::string> EnvironmentFor(const ProgramOptions& opts) {
  std::vector<std::string> set;
  for (const auto& [k, v] : opts.env)
    if (std::find(opts.unset.begin(), opts.unset.end(), k) == opts.unset.end()) set.push_back(k + "=" + v);
  return EnvironmentWith(set, opts.unset);
}

ExecArgs::ExecArgs(std::vector<std::string> argv) : ExecArgs(std::move(argv), EnvironmentWith({})) {}

ExecArgs::ExecArgs(std::vector<std::string> argv, std::vector<std::string> envp)
    : args_(std::move(argv)), env_(std::move(envp)) {
  if (args_.empty()) args_.emplace_back();
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void ExecArgs::Exec() const {
  ::execve(argv_[0], argv_.data(), envp_.data());
  ::_exit(127);
}

char* FormatDecimal(long v, char* buf, size_t size) {
  char digits[24];
  size_t n = 0;
  // In unsigned arithmetic so that the most negative value has its digits too.
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) digits[n++] = '-';
  if (n + 1 > size) return nullptr;
  for (size_t i = 0; i < n; ++i) buf[i] = digits[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& opts) {
  ProgramResult r;
  const ExecArgs exec(argv, EnvironmentFor(opts));
  const TreeWay& way = TheWayToTrees();
  const uid_t uid = opts.uid.value_or(0);
  const bool asUser = opts.uid.has_value();
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  int outp[2], errp[2], inp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0 || pipe2(inp, O_CLOEXEC) != 0) return r;
  const int errTo = opts.errorsToOutput ? outp[1] : errp[1];
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errTo, 2);
    // Standard input is a pipe: no terminal; reads see the given input, then the end.
    dup2(inp[0], 0);
    if (cwd && chdir(cwd) != 0) _exit(126);
    if (asUser && (!OpenTheWay(way) || setgid(65534) != 0 || setuid(uid) != 0)) _exit(126);
    exec.Exec();
  }
  close(outp[1]);
  close(errp[1]);
  close(inp[0]);
  // Small inputs only: what is given is written whole before the output is read.
  for (size_t off = 0; off < opts.input.size();) {
    ssize_t n = write(inp[1], opts.input.data() + off, opts.input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HTTPAnswer CurlAs(uid_t uid, const std::string& sock, const std::string& method, const std::string& path,
                  const std::string& body) {
  HTTPAnswer a;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return a;
  std::vector<std::string> args = {"curl", "-s", "--max-time", "10", "--unix-socket",
                                   sock,   "-X", method,       "-w", "\n%{http_code}"};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back("http://local" + path);
  args[0] = FindInPath("curl");
  const ExecArgs exec(std::move(args));
  const TreeWay& way = TheWayToTrees();
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return a;
  }
  if (pid == 0) {
    dup2(p[1], 1);
    if (uid != 0 && (!OpenTheWay(way) || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      _exit(126);
    exec.Exec();
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

Program::~Program() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

bool Program::Start(const std::vector<std::string>& argv, const std::string& outputPath,
                    const ProgramStart& how) {
  out_ = outputPath;
  read_ = 0;
  status_ = -1;
  const ExecArgs exec(argv, EnvironmentWith(how.env, how.unset));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (how.errorsToOutput) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&pid_, exec.path(), &fa, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool Program::reap(bool block) {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int st = 0;
  if (waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool Program::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (Output().find(text) != std::string::npos) return true;
    if (reap(false)) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string Program::NextLine(std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    // Whether it has ended is asked before its output is read, so nothing it wrote last is missed.
    const bool ended = reap(false);
    std::string out = Output();
    if (auto nl = out.find('\n', read_); nl != std::string::npos) {
      std::string line = out.substr(read_, nl - read_);
      read_ = nl + 1;
      return line;
    }
    if (ended) {
      std::string rest = read_ < out.size() ? out.substr(read_) : "";
      read_ = out.size();
      return rest;
    }
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(10ms);
  }
}

void Program::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

void Program::Kill(int sig) {
  if (pid_ <= 0 || status_ >= 0) return;
  kill(pid_, sig);
  reap(true);
}

int Program::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(50ms);
  }
}

int Program::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (status_ < 0) kill(pid_, SIGTERM);
  if (int st = Wait(limit); st >= 0) return st;
  kill(pid_, SIGKILL);
  reap(true);
  return -1;
}

namespace {

// A process that names a folder: its id, and whether this process is its parent.
struct Naming {
  pid_t pid;
  bool ours;
};

// The processes but this one that name dir in their environment or on their command line, as
// everything started under a platform root does. One that has ended names nothing: the kernel
// has let go of its memory, zombie or not.
std::vector<Naming> ProcessesNaming(const std::string& dir) {
  std::vector<Naming> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    if (Slurp(base + "/environ").find(dir) == std::string::npos &&
        Slurp(base + "/cmdline").find(dir) == std::string::npos)
      continue;
    // The parent is the second field after the command's name, which ends at the last ')'.
    const std::string stat = Slurp(base + "/stat");
    const size_t close = stat.rfind(')');
    long parent =
        close == std::string::npos || stat.size() < close + 4 ? 0 : std::strtol(stat.c_str() + close + 3, nullptr, 10);
    found.push_back({static_cast<pid_t>(pid), parent == self});
  }
  ::closedir(proc);
  return found;
}

}  // namespace

TempRoot::TempRoot() {
  char t[] = "/tmp/qv-root-XXXXXX";
  path = mkdtemp(t);
  chmod(path.c_str(), 0755);
}

TempRoot::~TempRoot() {
  // A process still running under the root would write into it during the removal, or after
  // it, which makes the root anew (the platform's facilities make their folders as they need
  // them). A child of this process is asked to end: the test's objects that end their own
  // programs have gone before the root, so nothing else will (the web view runtime's browser
  // lives as long as this process). It gets SIGINT, on which the programs here end as on
  // SIGTERM and the browser does its whole shutdown (on SIGTERM it leaves its singleton folder
  // in /tmp). The others, a service that the service manager's stand-in ran in a session of
  // its own and the watcher that records its end after the test saw it stopped, end on their
  // own and are waited for; those that outstay a generous bound are killed.
  constexpr auto kOutstay = 60s;
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> asked;
  bool told = false;
  for (auto left = ProcessesNaming(path); !left.empty(); left = ProcessesNaming(path)) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited < kOutstay) {
      for (const auto& p : left)
        if (p.ours && std::find(asked.begin(), asked.end(), p.pid) == asked.end()) {
          kill(p.pid, SIGINT);
          asked.push_back(p.pid);
        }
    } else {
      if (!told) {
        std::string pids;
        for (const auto& p : left) pids += " " + std::to_string(p.pid);
        fprintf(stderr, "TempRoot: processes still running under %s after %lld s, killed:%s\n",
                path.c_str(), static_cast<long long>(kOutstay.count()), pids.c_str());
        told = true;
      }
      // One that a kill does not end (stuck in the kernel) keeps the root.
      if (waited > 2 * kOutstay) return;
      // Every round: a watcher may start its service again when it sees it killed.
      for (const auto& p : left) kill(p.pid, SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace qv::testing
