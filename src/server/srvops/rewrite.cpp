// The safe rewrite of the live sing-box file and the hardening that goes through it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "install/install/install.h"
#include "server/srvops/srvops.h"
#include "server/srvops/srvops_internal.h"

extern char** environ;

namespace qv::srvops {

using srvgen::Listener;

std::shared_ptr<ServerHost> LiveServerHost = std::make_shared<SystemServerHost>();
std::string ProcRoot = "/proc";

std::string PortHolder::String() const {
  std::string s = base::Sprintf("%s (pid %d", Process, PID);
  if (!Unit.empty()) s += ", " + Unit;
  return s + ")";
}

base::Error runCaptured(const std::vector<std::string>& argv, std::string* out, bool withStderr) {
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe", "");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, p.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Errorf("exec: %q: %s", args[0], std::strerror(rc));
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Errorf("exit status %d", WEXITSTATUS(status));
  return base::Errorf("signal: %d", WTERMSIG(status));
}

std::vector<PortHolder> ParseSSListeners(const std::string& ssOutput, int port) {
  static const std::regex users("\\(\"([^\"]*)\",pid=([0-9]+)");
  std::vector<PortHolder> out;
  for (const auto& line : base::Split(ssOutput, "\n")) {
    std::string local;
    for (const auto& w : base::Fields(line))
      if (base::Contains(w, ":")) {
        local = w;
        break;
      }
    if (local.empty()) continue;
    std::string p = local.substr(local.rfind(':') + 1);
    char* end = nullptr;
    long n = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
    if (p.empty() || *end != '\0' || n != port) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), users), e; it != e; ++it) {
      PortHolder h;
      h.Process = (*it)[1];
      char* pe = nullptr;
      std::string pid = (*it)[2];
      long v = std::strtol(pid.c_str(), &pe, 10);
      h.PID = (*pe == '\0' && v > 0 && v < INT32_MAX) ? static_cast<int>(v) : 0;
      out.push_back(h);
    }
  }
  return out;
}

std::string UnitFromCgroup(const std::string& cgroup) {
  for (const auto& raw : base::Split(cgroup, "\n")) {
    auto parts = base::Split(std::string(base::TrimSpace(raw)), "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (base::HasSuffix(*it, ".service")) return *it;
  }
  return "";
}

base::Result<std::vector<PortHolder>> SystemServerHost::Holders(const Listener& l) {
  std::string opt = l.Proto == "udp" ? "-Hlunp" : "-Hltnp";
  std::string out;
  if (auto e = runCaptured({"ss", opt}, &out, false))
    return base::Errorf("ss %s: %w (ss comes with iproute2)", opt, e);
  auto holders = ParseSSListeners(out, l.Port);
  for (auto& h : holders) {
    auto cg = base::ReadFile(ProcRoot + "/" + std::to_string(h.PID) + "/cgroup");
    if (cg.ok()) h.Unit = UnitFromCgroup(*cg);
  }
  return holders;
}

base::Error SystemServerHost::Restart() {
  return install::RunSystemctl({"restart", srvconf::kServerUnit});
}

base::Result<std::vector<std::string>> SystemServerHost::RetryingSingboxUnits() {
  std::string out;
  if (auto e = runCaptured({"systemctl", "list-units", "--type=service", "--state=activating,reloading",
                            "--no-legend", "--plain"},
                           &out, false))
    return base::Errorf("systemctl list-units: %w", e);
  std::vector<std::string> units;
  for (const auto& line : base::Split(out, "\n")) {
    auto f = base::Fields(line);
    if (f.empty() || f[0] == srvconf::kServerUnit) continue;
    std::string exec;
    if (runCaptured({"systemctl", "show", "-p", "ExecStart", "--value", f[0]}, &exec, false)) continue;
    if (base::Contains(exec, "sing-box")) units.push_back(f[0]);
  }
  return units;
}

void SystemServerHost::Sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// ---- the lock ----

namespace {

base::Result<ConfigLock> lockWith(const std::string& file, int how) {
  std::string path = file + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError(errno, "open", path);
  while (::flock(fd, how) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ConfigLock(-1);
    return base::ErrnoError(e, "flock", path);
  }
  return ConfigLock(fd);
}

}  // namespace

base::Result<ConfigLock> ConfigLock::Acquire(const std::string& file) {
  return lockWith(file, LOCK_EX);
}
base::Result<ConfigLock> ConfigLock::TryAcquire(const std::string& file) {
  return lockWith(file, LOCK_EX | LOCK_NB);
}
ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- the rewrite ----

base::Error CheckBeforeServerRestart(const std::vector<Listener>& ls, ServerHost& host) {
  auto units = host.RetryingSingboxUnits();
  if (!units.ok())
    return base::Errorf(
        "could not check for other sing-box services before restarting (nothing was changed): %w",
        units.error());
  if (!units->empty())
    return base::Errorf(
        "another sing-box service on this machine is starting or retrying: %s. It can take qv's ports while "
        "the qv "
        "server restarts and leave it down. Stop it first (sudo systemctl disable --now %s) and run this "
        "again. "
        "Nothing was changed",
        base::Join(*units, ", "), base::Join(*units, " "));
  for (const auto& l : ls) {
    auto holders = host.Holders(l);
    if (!holders.ok())
      return base::Errorf("could not check who listens on %s before restarting (nothing was changed): %w",
                          l.String(), holders.error());
    for (const auto& h : *holders)
      if (h.Unit != srvconf::kServerUnit)
        return base::Errorf(
            "%s is held by %s, not by the qv server. Stop it first and run this again. Nothing was "
            "changed",
            l.String(), h.String());
  }
  return {};
}

std::string ServerPortProblem(const std::vector<Listener>& ls, ServerHost& host) {
  for (const auto& l : ls) {
    auto holders = host.Holders(l);
    if (!holders.ok()) return base::Sprintf("could not check %s: %s", l.String(), holders.error().Message());
    if (holders->empty()) return "nothing is listening on " + l.String();
    for (const auto& h : *holders)
      if (h.Unit != srvconf::kServerUnit) return base::Sprintf("%s is held by %s", l.String(), h.String());
  }
  return "";
}

base::Error RestartAndConfirm(const std::vector<Listener>& ls, ServerHost& host) {
  if (auto e = host.Restart()) return base::Errorf("restarting the qv server failed: %w", e);
  int clean = 0;
  std::string last;
  for (int elapsed = 0; elapsed <= 15; elapsed++) {
    host.Sleep(std::chrono::seconds(1));
    std::string problem = ServerPortProblem(ls, host);
    if (problem.empty()) {
      if (++clean == 3) return {};
    } else {
      clean = 0;
      last = problem;
    }
  }
  return base::New("the qv server did not come back: " + last);
}

namespace {

base::Error restorePrevious(const std::string& file, const std::string& old, const std::vector<Listener>& ls,
                            ServerHost& host, const base::Error& failure) {
  if (auto e = base::WriteFileAtomic(file, old, 0600))
    return base::Errorf("%s. Restoring the previous config at %s also failed: %s", failure.Message(), file,
                        e.Message());
  if (auto e = RestartAndConfirm(ls, host))
    return base::Errorf(
        "%s. The previous config was restored, but the server is still not back (%s); check sudo "
        "systemctl status %s",
        failure.Message(), e.Message(), srvconf::kServerUnit);
  return base::Errorf(
      "%s. The previous config was restored and the server is running with it; nothing else changed",
      failure.Message());
}

}  // namespace

base::Error RewriteServerConfigSafely(const std::string& file, const std::string& oldBytes,
                                      const std::string& newBytes, ServerHost& host) {
  auto ls = srvgen::Listeners(oldBytes);
  if (!ls.ok()) return base::Errorf("reading %s: %w", file, ls.error());
  if (auto e = CheckBeforeServerRestart(*ls, host)) return e;
  // The old bytes also wait beside the file until the end: a command killed while it
  // confirms leaves them there rather than only in its memory.
  std::string backup = file + ".previous";
  if (auto e = base::WriteFileAtomic(backup, oldBytes, 0600)) return e;
  if (auto e = base::WriteFileAtomic(file, newBytes, 0600)) {
    ::unlink(backup.c_str());
    return e;
  }
  base::Error result;
  if (auto e = RestartAndConfirm(*ls, host)) result = restorePrevious(file, oldBytes, *ls, host, e);
  ::unlink(backup.c_str());
  return result;
}

// ---- hardening ----

std::string HardenServerConfigAtStart(const std::string& file, const ConfigCheck& check) {
  // Whoever holds the lock is restarting this server with a file of its own: leave it.
  auto lock = ConfigLock::TryAcquire(file);
  if (!lock.ok() || !lock->Held()) return "";
  auto bytes = base::ReadFile(file);
  if (!bytes.ok()) return "";
  auto state = srvgen::HardenState(*bytes);
  if (!state.ok()) return "";
  if (*state == "custom")
    return "qv server: the sing-box config has its own route rules, so qv did not add its hardening rules; "
           "run sudo "
           "qv server harden to replace them with qv's";
  if (*state == "hardened") return "";
  auto hardened = srvgen::Harden(*bytes);
  if (!hardened.ok()) return "qv server: not hardened: " + hardened.error().Message();
  // sing-box checks the hardened file in place of the old one before it takes its place.
  base::Error rejected;
  base::AtomicWriteOptions o{.Mode = 0600};
  o.BeforeRename = [&](const std::string& tmp) {
    rejected = check(tmp);
    return rejected;
  };
  if (auto e = base::WriteFileAtomic(file, hardened->Text, o)) {
    if (rejected)
      return "qv server: not hardened (sing-box rejected the hardened config, so the current one is kept): " +
             rejected.Message();
    return "qv server: not hardened: " + e.Message();
  }
  return "qv server: hardened this server: connections through the tunnel can no longer reach its local "
         "services, "
         "private network or cloud metadata address";
}

std::pair<std::string, base::Error> HardenServerConfig(const std::string& file, ServerHost& host) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT)
    return {"",
            base::Errorf("no sing-box server config at %s: this command is for reality / hysteria2 servers "
                         "installed with qv server install (a brook server is not covered)",
                         file)};
  auto lock = ConfigLock::Acquire(file);
  if (!lock.ok()) return {"", lock.error()};
  auto old = base::ReadFile(file);
  if (!old.ok()) return {"", old.error()};
  auto hardened = srvgen::Harden(*old);
  if (!hardened.ok()) return {"", base::Errorf("reading %s: %w", file, hardened.error())};
  if (!hardened->Changed) return {"✓ This server is already hardened; nothing changed.", {}};
  if (auto e = RewriteServerConfigSafely(file, *old, hardened->Text, host)) return {"", e};
  return {
      "✓ Hardened: connections through the tunnel can no longer reach this server's local services, private "
      "network or cloud metadata address. Keys and users are unchanged.",
      {}};
}

HardenCheckRow ServerHardenCheck(const std::string& file) {
  auto bytes = base::ReadFile(file);
  if (!bytes.ok()) return {};
  auto state = srvgen::HardenState(*bytes);
  if (!state.ok()) return {};
  if (*state == "custom")
    return {"hardened", "warn", "the sing-box config has its own route rules instead of qv's hardening rules",
            "sudo qv server harden (replaces them with qv's)"};
  if (*state == "hardened")
    return {"hardened", "ok",
            "connections through the tunnel cannot reach this server's local services or private network",
            ""};
  return {
      "hardened", "warn",
      "anyone with a link can reach this server's local services, private network and cloud metadata address "
      "through the tunnel; qv adds the rules the next time the qv server starts",
      "sudo qv server harden"};
}

}  // namespace qv::srvops
