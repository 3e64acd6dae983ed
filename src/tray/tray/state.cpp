// What the tray shows: the state from the service, the configuration and the Guardian's
// status, the icon, tooltip and items of each state, and the update check's cache.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/syserr.h"
#include "guardian/guardianapi/client.h"
#include "install/install/install.h"
#include "platform/paths/paths.h"
#include "tray/tray/tray_internal.h"
#include "tray/traylang/traylang.h"

extern char** environ;

namespace qv::tray {

using traylang::L;

const char* iconFor(TrayState s) {
  switch (s) {
    case kProtecting:
      return kIconSolid;
    case kProtectingUpdate:
    case kUnconfirmed:
      return kIconDashed;
    case kNeedsAttention:
      return kIconCracked;
    default:
      return kIconHollow;
  }
}

TrayReadings trayReadingsFor(const std::string& configPath) {
  TrayReadings t;
  t.readers.service = [] { return install::WindowsServiceState("is-active"); };
  t.readers.config = [configPath]() -> std::pair<bool, base::Error> {
    struct stat st;
    std::string p = platform::MapWindowsPath(configPath);
    if (::stat(p.c_str(), &st) == 0) return {true, {}};
    if (errno == ENOENT || errno == ENOTDIR) return {false, {}};
    return {false, base::ErrnoError(errno, "stat", p)};
  };
  t.readers.guardian = []() -> base::Result<guardianapi::Status> {
    auto c =
        guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocket), std::chrono::seconds(3));
    return c.GetStatus(base::Context::Background());
  };
  t.autostart = [] { return install::TrayLoginAutostartEnabled(); };
  return t;
}

std::string displayCode(const guardianapi::Status& s) {
  if (!s.Display.empty()) return s.Display;
  const std::string& p = s.ProtectionState;
  if (p == "off" || p == "blocked" || p == "starting") return p;
  if (p == "protected") {
    if (!s.Core) return "core_status_unavailable";
    if (!s.Core->Reachable) return "core_unavailable";
    if (!s.Core->TunnelHealthy) return "tunnel_down";
    return "protected";
  }
  if (p == "recovering") return "reconnecting";
  if (p == "needs_attention") return "repair_required";
  return "unknown";
}

std::pair<TrayState, Detail> stateFrom(const StateReaders& r, const base::Error& statusErr, bool update,
                                       const guardianapi::Status* status) {
  auto [service, serviceErr] = r.service();
  auto [present, configErr] = r.config();
  if (statusErr || !status) {
    if (serviceErr || (service != "active" && service != "inactive")) return {kUnconfirmed, {}};
    if (service == "inactive") {
      if (configErr) return {kUnconfirmed, {}};
      return {present ? kOff : kNotSetUp, {}};
    }
    if (configErr || !present) return {kNeedsAttention, {}};
    return {kUnconfirmed, {}};
  }
  if (configErr) return {kNeedsAttention, {}};
  std::string code = displayCode(*status);
  Detail d = detailFrom(*status);
  if (code == "off") return {present ? kOff : kNotSetUp, d};
  if (code == "protected") {
    if (!present) return {kNeedsAttention, d};
    return {update ? kProtectingUpdate : kProtecting, d};
  }
  if (code == "unknown") return {kUnconfirmed, d};
  return {kNeedsAttention, d};
}

std::pair<TrayState, Detail> detectStateWith(const StateReaders& r, bool update) {
  auto st = r.guardian();
  if (!st.ok()) return stateFrom(r, st.error(), update, nullptr);
  return stateFrom(r, {}, update, &*st);
}

Detail detailFrom(const guardianapi::Status& s) {
  Detail d;
  if (s.TunnelDown)
    d.tunnelDown = tunnelDownTooltip(s.TunnelDown->Cause, s.TunnelDown->Server, s.TunnelDown->FleetAdmin);
  if (s.Core && s.Core->Reachable) {
    d.tunnelHealthy = s.Core->TunnelHealthy;
    d.latencyMs = s.Core->LatencyMS;
    d.server = s.Core->Server;
    d.transport = s.Core->Transport;
  }
  return d;
}

std::string tunnelDownTooltip(const std::string& cause, const std::string& server, const std::string& admin) {
  std::string name = server.empty() ? L("your server") : server;
  if (cause == "server_tunnel_failed" && !admin.empty())
    return L("qv: %s does not accept this device (%s may have removed it)", name, admin);
  if (cause == "qv") return L("qv: its core is not answering; restarting it");
  if (cause == "local_network") return L("qv: this network is not getting out (not the server, not qv)");
  if (cause == "server_name_fails") return L("qv: the name of %s does not resolve", name);
  if (cause == "server_unreachable") return L("qv: %s does not answer from this network (not qv)", name);
  if (cause == "no_server_reachable") return L("qv: none of your servers answer from this network");
  if (cause == "server_tunnel_failed") return L("qv: %s answers, but the tunnel cannot be set up", name);
  return "";
}

std::string tooltipFor(TrayState s, const Detail& d) {
  if (s == kOff) return L("qv is off");
  if (!d.tunnelDown.empty()) return d.tunnelDown;
  switch (s) {
    case kProtecting:
      return L("qv is protecting · %dms · %s", d.latencyMs, d.server);
    case kProtectingUpdate:
      return L("qv is protecting · update available · %dms · %s", d.latencyMs, d.server);
    case kNeedsAttention:
      return L("qv needs attention · open Status to check");
    case kUnconfirmed:
      return L("qv status cannot be confirmed · open Status or turn off protection");
    default:
      return L("qv is not set up — copy a server link, then set it up from the menu");
  }
}

std::array<bool, 5> menuItemsFor(TrayState s) {
  switch (s) {
    case kOff:
      return {true, false, true, false, false};
    case kProtecting:
      return {false, true, false, false, false};
    case kProtectingUpdate:
      return {false, true, false, false, true};
    case kNeedsAttention:
      return {false, true, false, true, false};
    case kUnconfirmed:
      return {false, true, false, false, false};
    default:
      return {false, false, true, false, false};
  }
}

base::Result<std::string> statusMessageWith(const StateReaders& r) {
  auto [s, d] = detectStateWith(r, false);
  if (s == kNeedsAttention)
    return L(
        "qv needs attention. The protection service is running, but the configuration or tunnel needs "
        "checking. Check the logs, or turn off qv protection.");
  if (s == kUnconfirmed) return base::New("protection status cannot be confirmed");
  return tooltipFor(s, d);
}

UpdateCache::Begun UpdateCache::begin(Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Begun b;
  b.available = available_;
  if (!checking_ && (!lastChecked_ || now - *lastChecked_ >= std::chrono::hours(6))) {
    checking_ = true;
    lastChecked_ = now;
    ++generation_;
    b.start = true;
  }
  b.generation = generation_;
  return b;
}

void UpdateCache::finish(uint64_t generation, bool available) {
  std::lock_guard<std::mutex> l(mu_);
  if (generation != generation_) return;
  available_ = available;
  checking_ = false;
}

void UpdateCache::installed() {
  std::lock_guard<std::mutex> l(mu_);
  ++generation_;
  available_ = false;
  lastChecked_.reset();
  checking_ = false;
}

std::pair<bool, bool> parseUpdateCheckJSON(std::string_view out) {
  auto j = base::ParseJson(out);
  if (!j.ok() || !j->is_object()) return {false, false};
  auto it = j->find("available");
  return {it != j->end() && it->is_boolean() && it->get<bool>(), true};
}

bool checkUpdateAvailable(const std::string& executable, base::Duration limit) {
  if (executable.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {executable, "update", "--check", "--json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // A check that hangs would hold every later one back: it ends here and counts as none.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return parseUpdateCheckJSON(out).first;
}

}  // namespace qv::tray
