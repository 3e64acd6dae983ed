#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/bounded_thread.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "leakcheck/leakhelper/leakhelper.h"

extern char** environ;

namespace qv::leakhelper {

namespace fs = std::filesystem;

namespace {

const base::Error errMacOnly = base::New("the deep test is only on macOS for now");

// The path without "." and ".." parts, doubled or trailing slashes.
std::string cleanPath(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<FileOwner> StatOwner(const std::string&) {
  return errMacOnly;
}

base::Error TrustedExecutable(const std::string& path, const StatFunc& stat) {
  if (path.empty() || path[0] != '/') return base::Errorf("%s is not an absolute path", path);
  std::string p = cleanPath(path);
  for (;;) {
    auto st = stat(p);
    if (!st.ok()) return st.error();
    if (st->UID != 0) return base::Errorf("%s is not owned by root", p);
    if (st->Mode & 022) return base::Errorf("%s is writable by other users", p);
    if (p == "/") return {};
    auto slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string AppleScriptString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

std::string LeakHelperScript(const std::string& exe, const std::string& socket, const std::string& token,
                             int64_t uid, const leakcheck::Lang& lang) {
  std::string cmd = ShellQuote(exe) + " leakcheck-helper --socket " + ShellQuote(socket) + " --nonce " +
                    ShellQuote(token) + " --owner-uid " + std::to_string(uid);
  std::string prompt =
      lang == "zh-Hans"
          ? "qv 泄漏检测的深度检测要查看网络包,并短暂断开网络。"
          : "qv leak check needs to look at network packets and briefly interrupt your connection for the "
            "deep test.";
  return "do shell script " + AppleScriptString(cmd) + " with administrator privileges with prompt " +
         AppleScriptString(prompt);
}

bool PasswordPromptCancelled(std::string_view output) {
  return base::Contains(output, "-128") || base::Contains(base::ToLower(output), "user canceled");
}

namespace {

// The four things the launch waits for; the first one decides.
struct launchEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool runnerDone = false;
  int runnerStatus = 0;
  std::string output;
  int conn = -1;
  bool acceptDone = false;
};

}  // namespace

base::Result<std::shared_ptr<Helper>> LaunchLeakHelper(const base::Context& ctx, const std::string& exe,
                                                       const leakcheck::Lang& lang, LaunchOptions o) {
  std::string tmp = o.TempDir;
  if (tmp.empty()) {
    const char* t = std::getenv("TMPDIR");
    tmp = t && *t ? t : "/tmp";
  }
  std::string tmpl = tmp + "/qv-leaktest-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::ErrnoError(errno, "mkdtemp", tmpl);
  const std::string dir = tmpl;
  const std::string sock = dir + "/h.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (l < 0 || sock.size() >= sizeof a.sun_path) {
    if (l >= 0) ::close(l);
    fs::remove_all(dir);
    return base::New("cannot make the helper's socket in " + dir);
  }
  std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) {
    int e = errno;
    ::close(l);
    fs::remove_all(dir);
    return base::ErrnoError(e, "listen unix", sock);
  }
  auto raw = base::RandomBytes(16);
  if (!raw.ok()) {
    ::close(l);
    fs::remove_all(dir);
    return raw.error();
  }
  const std::string token = base::HexEncode(*raw);
  const std::string script = LeakHelperScript(exe, sock, token, static_cast<int64_t>(::getuid()), lang);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(l);
    fs::remove_all(dir);
    return base::ErrnoError(errno, "pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> args = {o.Runner, "-e", script};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, o.Runner.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(l);
    fs::remove_all(dir);
    return base::ErrnoError(rc, "starting the password prompt", o.Runner);
  }

  auto ev = std::make_shared<launchEvents>();
  // The directory and its socket live exactly as long as the runner, and the helper with it.
  base::BoundedThread runner([ev, pid, rd = out[0], dir] {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) {
        if (text.size() < (64 << 10)) text.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(rd);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::lock_guard g(ev->mu);
    ev->runnerDone = true;
    ev->runnerStatus = st;
    ev->output = std::move(text);
    ev->cv.notify_all();
  });
  // The acceptor takes at most one connection; closing the listener ends it.
  std::thread acceptor([ev, l] {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard g(ev->mu);
    ev->acceptDone = true;
    ev->conn = c;
    ev->cv.notify_all();
  });
  uint64_t id = ctx.OnDone([ev] {
    std::lock_guard g(ev->mu);
    ev->cv.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + o.Wait;
  std::unique_lock g(ev->mu);
  bool timely = ev->cv.wait_until(g, deadline, [&] { return ctx.Done() || ev->runnerDone || ev->conn >= 0; });
  int conn = ev->conn;
  ev->conn = -1;
  bool runnerDone = ev->runnerDone;
  int status = ev->runnerStatus;
  std::string output = ev->output;
  g.unlock();
  if (id) ctx.RemoveOnDone(id);
  ::shutdown(l, SHUT_RDWR);
  ::close(l);
  acceptor.join();
  {
    std::lock_guard g2(ev->mu);
    if (ev->conn >= 0 && conn < 0) conn = ev->conn;  // accepted while the listener was closing
    else if (ev->conn >= 0) ::close(ev->conn);
    ev->conn = -1;
  }

  auto endRunner = [&] {
    ::kill(pid, SIGKILL);
    if (conn >= 0) ::close(conn);
  };
  auto result = [&]() -> base::Result<std::shared_ptr<Helper>> {
    if (conn >= 0 && !ctx.Done()) {
      auto c = Client::Dial(conn, token);
      if (!c.ok()) return c.error();
      return std::shared_ptr<Helper>(*c);
    }
    if (ctx.Done()) {
      endRunner();
      return ctx.Err();
    }
    if (!timely) {
      endRunner();
      return ErrNotAuthorized;
    }
    if (runnerDone) {
      if (PasswordPromptCancelled(output)) return ErrNotAuthorized;
      std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal: " + std::to_string(WTERMSIG(status));
      return base::Errorf("the deep-test helper did not start: %s %s", why, std::string(base::TrimSpace(output)));
    }
    endRunner();
    return ErrNotAuthorized;
  }();
  // A runner that has ended is joined here; one still running (the helper's parent, or
  // one just killed whose child may hold its output open) goes to the keeper of overrun
  // threads, which joins it once it has reaped the runner.
  const auto now = std::chrono::steady_clock::now();
  (void)runner.JoinUntil(runnerDone ? now + std::chrono::seconds(1) : now, ev);
  return result;
}

base::Error SocketDirBelongsTo(const std::string& dir, int64_t uid, const StatFunc& stat) {
  auto st = stat(dir);
  if (!st.ok()) return st.error();
  if (st->UID != uid || (st->Mode & 07777) != 0700)
    return base::Errorf("%s must belong to uid %d with mode 0700", dir, uid);
  return {};
}

base::Error RunLeakcheckHelper(const base::Context& ctx, int64_t euid, const std::string& socket,
                               const std::string& token, int64_t ownerUID, bool watchdog, HelperDeps deps) {
  if (euid != 0)
    return base::New(
        "qv leakcheck-helper is started by qv leakcheck through the system password prompt; it does not run on "
        "its own");
  if (!deps.Stat) deps.Stat = StatOwner;
  if (!deps.Operations) deps.Operations = UnsupportedOps();
  std::error_code ec;
  fs::create_directories(deps.RunDir, ec);
  if (ec) return base::Errorf("creating %s: %s", deps.RunDir, ec.message());
  ::chmod(deps.RunDir.c_str(), 0700);
  if (watchdog) {
    RunWatchdog(0, deps.Operations);
    return {};
  }
  if (socket.empty() || token.empty() || ownerUID < 0) return base::New("missing --socket, --nonce or --owner-uid");
  std::string dir = fs::path(socket).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto err = SocketDirBelongsTo(dir, ownerUID, deps.Stat)) return err;
  std::string exe;
  if (deps.Executable) {
    auto e = deps.Executable();
    if (!e.ok()) return e.error();
    exe = *e;
  } else {
    std::error_code ec2;
    exe = fs::read_symlink("/proc/self/exe", ec2).string();
    if (ec2) return base::Errorf("finding the running executable: %s", ec2.message());
  }
  auto disarm = StartWatchdog(exe);
  if (!disarm.ok()) return disarm.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || socket.size() >= sizeof a.sun_path) {
    if (fd >= 0) ::close(fd);
    (*disarm)();
    return base::New("dial unix " + socket + ": invalid path");
  }
  std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    (*disarm)();
    return base::ErrnoError(e, "dial unix", socket);
  }
  (void)Serve(ctx, fd, token, deps.Operations);
  (*disarm)();
  return {};
}

}  // namespace qv::leakhelper
