// Starting services and the control channel between the manager's callers and a running
// service's dispatcher.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_internal.h"
#include "platform/syserr/syserr.h"

extern char** environ;

namespace qv::platform::scm {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

constexpr const char* kServiceEnv = "QV_SCM_SERVICE";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string controlPath(const std::string& name) {
  return FacilityDir("scm") + "/" + lower(name) + ".ctl";
}

bool fillAddr(const std::string& path, sockaddr_un* a) {
  *a = {};
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::snprintf(a->sun_path, sizeof a->sun_path, "%s", path.c_str());
  return true;
}

base::UniqueFd dial(const std::string& path) {
  sockaddr_un a;
  if (!fillAddr(path, &a)) return {};
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

bool readLine(int fd, std::string* out, int timeoutMs) {
  out->clear();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    *out += c;
  }
  return false;
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string StartedServiceName() {
  // Being started by the manager belongs to this process alone: the processes it starts in
  // turn (the Guardian's Core, say) are no services.
  static const std::string name = [] {
    const char* v = std::getenv(kServiceEnv);
    std::string n = v ? v : "";
    ::unsetenv(kServiceEnv);
    return n;
  }();
  return name;
}

namespace {

constexpr const char* kWatchEnv = "QV_SCM_WATCH";

std::vector<std::string> environWithout(std::initializer_list<std::string> names) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    bool drop = false;
    for (const auto& n : names) drop = drop || v.rfind(n + "=", 0) == 0;
    if (!drop) envs.push_back(std::move(v));
  }
  return envs;
}

// posix_spawn with standard input and output on /dev/null, a session of its own and the
// signal dispositions of a fresh process; extra is duplicated onto descriptor 3 when given.
base::Result<int> spawnDetached(const std::string& path, std::vector<std::string> args,
                                std::vector<std::string> envs, int extra = -1) {
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (extra >= 0) posix_spawn_file_actions_adddup2(&fa, extra, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A service belongs to no terminal and no caller's process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError(rc, "start service", path);
  return static_cast<int>(pid);
}

// The service's own process: the command line's program with its first word, the Windows
// path it was started from, as argv[0].
base::Result<int> spawnService(const std::string& name, const Config& cfg) {
  auto words = SplitCommandLine(cfg.binaryPathName);
  if (words.empty()) return WinError(kErrorFileNotFound);
  ::unlink(controlPath(name).c_str());
  auto envs = environWithout({kServiceEnv, kWatchEnv});
  envs.push_back(std::string(kServiceEnv) + "=" + name);
  return spawnDetached(MapWindowsPath(words[0]), words, std::move(envs));
}

void tell(int fd, const std::string& line) {
  (void)!::write(fd, line.data(), line.size());
}

// The watcher of one service (see scm.h). It runs before anything else of the program it is
// a copy of, and never returns.
[[noreturn]] void watchService(const std::string& name) {
  const int report = 3;
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);
  (void)!::chdir("/");
  ::unsetenv(kWatchEnv);
  // The starter reaps this first process at once; the watcher is its child, whom nobody waits
  // for but the init process.
  pid_t child = ::fork();
  if (child != 0) _exit(child < 0 ? 1 : 0);
  auto spawn = [&](const Config& c) { return spawnService(name, c); };
  auto pid = ClaimStart(name, spawn);
  if (!pid.ok()) {
    auto code = WinCodeOf(pid.error());
    tell(report,
         code ? base::Sprintf("code %d\n", static_cast<int>(*code)) : "text " + pid.error().Message() + "\n");
    _exit(0);
  }
  tell(report, base::Sprintf("pid %d\n", *pid));
  ::close(report);
  int p = *pid;
  for (;;) {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    auto action = RecordServiceEnd(name, p, std::chrono::system_clock::now());
    if (!action || action->type != RecoveryAction::Type::kRestart) _exit(0);
    std::this_thread::sleep_for(action->delay);
    auto again = ClaimStart(name, spawn);
    if (!again.ok()) _exit(0);
    p = *again;
  }
}

// A copy of this program started as a watcher becomes one before its own main runs.
[[maybe_unused]] const bool kWatcherEntry = [] {
  if (const char* n = std::getenv(kWatchEnv); n && *n) watchService(n);
  (void)StartedServiceName();  // taken before anything of this program starts a child
  return false;
}();

}  // namespace

base::Error StartService(const std::string& name) {
  if (!CurrentToken().IsRoot()) return WinError(kErrorAccessDenied);
  auto cfg = QueryServiceConfig(name);
  if (!cfg.ok()) return cfg.error();
  auto st = QueryServiceStatus(name);
  if (!st.ok()) return st.error();
  if (st->state != State::kStopped) return WinError(kErrorServiceAlreadyRunning);
  if (cfg->startType == StartType::kDisabled) return WinError(kErrorServiceDisabled);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");
  base::UniqueFd readEnd(fds[0]);
  auto envs = environWithout({kServiceEnv, kWatchEnv});
  envs.push_back(std::string(kWatchEnv) + "=" + name);
  auto watcher = spawnDetached("/proc/self/exe", {"qv-service-watcher", name}, std::move(envs), fds[1]);
  ::close(fds[1]);
  if (!watcher.ok()) return watcher.error();
  int ws = 0;
  while (::waitpid(*watcher, &ws, 0) < 0 && errno == EINTR) {
  }
  std::string line;
  if (!readLine(readEnd.get(), &line, 35000)) return WinError(kErrorServiceRequestTimeout);
  if (line.rfind("code ", 0) == 0)
    return WinError(static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10)));
  if (line.rfind("text ", 0) == 0) return base::New(line.substr(5));

  const std::string ctl = controlPath(name);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (dial(ctl)) return {};
    auto now = QueryServiceStatus(name);
    if (now.ok() && now->state == State::kStopped) return WinError(kErrorServiceRequestTimeout);
    std::this_thread::sleep_for(20ms);
  }
  return WinError(kErrorServiceRequestTimeout);
}

base::Result<Status> ControlService(const std::string& name, Control control) {
  if (control != Control::kInterrogate && !CurrentToken().IsRoot()) return WinError(kErrorAccessDenied);
  auto st = QueryServiceStatus(name);
  if (!st.ok()) return st.error();
  if (st->state == State::kStopped) return WinError(kErrorServiceNotActive);
  base::UniqueFd fd = dial(controlPath(name));
  if (!fd) return WinError(kErrorServiceNotActive);
  if (!writeAll(fd.get(), std::to_string(static_cast<uint32_t>(control)) + "\n"))
    return WinError(kErrorServiceNotActive);
  std::string line;
  if (!readLine(fd.get(), &line, 30000)) return WinError(kErrorServiceRequestTimeout);
  if (line.rfind("refused", 0) == 0) return WinError(kErrorServiceCannotAcceptCtrl);
  unsigned state = 0;
  int pid = 0;
  unsigned code = 0;
  if (std::sscanf(line.c_str(), "%u %d %u", &state, &pid, &code) != 3)
    return WinError(kErrorServiceNotActive);
  return Status{static_cast<State>(state), pid, code};
}

namespace {

// The dispatcher: the control socket's accept loop and the queue the service reads.
class Dispatcher : public ServiceControls {
 public:
  explicit Dispatcher(std::string name) : name_(std::move(name)) {}
  ~Dispatcher() override { Stop(); }

  base::Error Start() {
    std::string path = controlPath(name_);
    ::unlink(path.c_str());
    sockaddr_un a;
    if (!fillAddr(path, &a)) return ErrnoError(ENAMETOOLONG, "listen", path);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      return ErrnoError(errno, "listen", path);
    // Only administrators may control a service (interrogate is answered to anyone).
    ::chmod(path.c_str(), 0600);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");
    accept_ = std::thread([this] { AcceptLoop(); });
    return {};
  }

  void Stop() {
    if (stopPipe_[1] >= 0) {
      (void)!::write(stopPipe_[1], "x", 1);
    }
    if (accept_.joinable()) accept_.join();
    for (int& fd : stopPipe_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    if (listener_) {
      listener_.reset();
      (void)RemoveOwnControlPath(name_, controlPath(name_));
    }
  }

  std::optional<ControlRequest> Next(base::Duration wait) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || interrupted_; });
    interrupted_ = false;
    if (queue_.empty()) return std::nullopt;
    ControlRequest r = queue_.front();
    queue_.pop_front();
    return r;
  }

  void Interrupt() override {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  void Report(const StatusReport& s) override {
    {
      std::lock_guard lock(mu_);
      current_ = s;
    }
    (void)ReportOwnStatus(name_,
                          Status{s.state, s.state == State::kStopped ? 0 : ::getpid(), s.win32ExitCode});
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      base::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string line;
      if (!readLine(c.get(), &line, 2000)) continue;
      auto cmd = static_cast<Control>(std::strtoul(line.c_str(), nullptr, 10));
      StatusReport cur;
      bool accepted = true;
      {
        std::lock_guard lock(mu_);
        cur = current_;
        if (cmd == Control::kStop) accepted = cur.controlsAccepted & kAcceptStop;
        if (cmd == Control::kShutdown) accepted = cur.controlsAccepted & kAcceptShutdown;
        if (accepted) queue_.push_back(ControlRequest{cmd, cur});
      }
      cv_.notify_all();
      if (!accepted) {
        writeAll(c.get(), "refused\n");
        continue;
      }
      writeAll(c.get(), base::Sprintf("%d %d %d\n", static_cast<int>(cur.state), static_cast<int>(::getpid()),
                                      static_cast<int>(cur.win32ExitCode)));
    }
  }

  std::string name_;
  base::UniqueFd listener_;
  int stopPipe_[2] = {-1, -1};
  std::thread accept_;
  std::mutex mu_;  // guards queue_ and current_
  std::condition_variable cv_;
  std::deque<ControlRequest> queue_;
  bool interrupted_ = false;  // guarded by mu_
  StatusReport current_;
};

}  // namespace

base::Error RunServiceDispatcher(const std::string& name,
                                 const std::function<uint32_t(ServiceControls&)>& main) {
  if (lower(StartedServiceName()) != lower(name)) return WinError(kErrorFailedServiceControllerConnect);
  Dispatcher d(name);
  if (auto e = d.Start()) return e;
  uint32_t code = main(d);
  StatusReport last;
  last.state = State::kStopped;
  last.win32ExitCode = code;
  d.Report(last);
  d.Stop();
  return {};
}

}  // namespace qv::platform::scm
