/*
 * Copies the running program into its installed place, then defines, reads, starts, stops and
 * deletes the service kServiceName, and sets the signed-in user's Run entry for the tray. Nothing
 * is remembered between calls: the stored service command line is the shared state, and its second
 * field tells the Guardian ("guardian") from the older service ("run"). Command lines are joined
 * from quoted parts and stored through WriteUnit, and ServiceArgs splits them again for the
 * readers. Starting and stopping go through one helper each, so a service already in the wanted
 * state counts as success.
 */
#include "install/install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/syserr/syserr.h"

namespace qv::install {

namespace {

// Keeps an argument one field when the line is split again: an empty one would vanish and one with
// a blank would break in two. C:\Program Files\qv\qv.exe gets quotes, C:\cfg.yaml stays bare.
std::string quoteArg(const std::string& a) {
  if (a.empty() || a.find_first_of(" \t") != std::string::npos) return "\"" + a + "\"";
  return a;
}

}  // namespace

base::Result<std::string> SelfInstall() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return base::Errorf("定位自身可执行文件: %w",
                        platform::ErrnoError(ec.value(), "readlink", "/proc/self/exe"));
  std::string target = platform::ProgramFilesExe();
  // Compares the files themselves rather than the spelling of their paths. A target that does not
  // exist yet cannot come out as the same file, and an error here is not reported: both lead on to
  // the copy.
  auto same = std::filesystem::equivalent(self, target, ec);
  // The caller gets the Windows path that belongs in command lines, not the file system path held
  // in target.
  if (!ec && same) return std::string(kInstalledExe);
  auto bytes = base::ReadFile(self.string());
  if (!bytes.ok()) return bytes.error();
  if (!platform::MakeDirs(platform::ProgramFilesDir(), 0755))
    return platform::ErrnoError(errno, "mkdir", platform::ProgramFilesDir());
  if (auto e = base::WriteFileAtomic(target, *bytes, 0755)) return e;
  return std::string(kInstalledExe);
}

std::string WindowsGuardianCommandLine(const std::string& executable, const std::string& configPath) {
  std::vector<std::string> parts = {executable, "guardian",   "--config",
                                    configPath, "--log-file", kGuardianLog};
  std::string out;
  // An empty part is quoted to two characters, so out is empty only before the first part and no
  // blank leads the line.
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + quoteArg(p);
  return out;
}

// Needs an executable and a subcommand at least, and checks that before the manager is asked
// anything. The config is built from nothing here; the installed one only decides between changing
// and creating.
base::Error WriteUnit(const std::string& commandLine) {
  auto args = platform::scm::SplitCommandLine(commandLine);
  if (args.size() < 2) return base::Errorf("the service command line %q names no command", commandLine);
  platform::scm::Config c;
  c.binaryPathName = commandLine;
  c.startType = platform::scm::StartType::kAuto;
  c.serviceStartName = "LocalSystem";
  c.displayName = "qv";
  c.description = "qv Guardian: keeps protection on and runs the qv core";
  using Action = platform::scm::RecoveryAction;
  c.failureActions = {{Action::Type::kRestart, std::chrono::seconds(2)},
                      {Action::Type::kRestart, std::chrono::seconds(2)},
                      {Action::Type::kRestart, std::chrono::seconds(2)}};
  c.resetPeriod = std::chrono::hours(24);
  auto old = platform::scm::QueryServiceConfig(kServiceName);
  if (old.ok()) return platform::scm::ChangeServiceConfig(kServiceName, c);
  // Only a service known to be missing is created. Another failure, such as a refused read, says
  // nothing about whether it exists, so it goes back to the caller.
  if (platform::WinCodeOf(old.error()) != platform::kErrorServiceDoesNotExist) return old.error();
  return platform::scm::CreateService(kServiceName, c);
}

// Field 0 is the executable and field 1 the subcommand, but a stored line may have fewer, so
// callers check the size before they index.
base::Result<std::vector<std::string>> ServiceArgs() {
  auto c = platform::scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) return c.error();
  return platform::scm::SplitCommandLine(c->binaryPathName);
}

// False covers every failed read, not just a missing service.
bool UnitInstalled() {
  return platform::scm::QueryServiceConfig(kServiceName).ok();
}

std::string GuardianServiceExecutable() {
  auto a = ServiceArgs();
  if (a.ok() && !a->empty()) {
    const std::string& exe = (*a)[0];
    std::error_code ec;
    // The Windows name is compared without regard to case, so C:\Other\QV.EXE passes; the /qv form
    // has to match exactly.
    bool isProgram = base::HasSuffix(base::ToLower(exe), "qv.exe") || base::HasSuffix(exe, "/qv");
    // The mapped path is only for looking at the disk; the result keeps the service's own
    // spelling. With ec, a failed lookup answers false instead of throwing.
    if (isProgram && std::filesystem::is_regular_file(platform::MapWindowsPath(exe), ec)) return exe;
  }
  return kInstalledExe;
}

// Collects what has to survive from an older "run" line before anything is written, so a refusal
// leaves the service as it was. The given configPath replaces the config that line named.
base::Error WriteGuardianServiceForUp(const std::string& configPath) {
  auto old = platform::scm::QueryServiceConfig(kServiceName);
  if (!old.ok() && platform::WinCodeOf(old.error()) != platform::kErrorServiceDoesNotExist)
    return old.error();
  std::string listenDNS;
  if (old.ok()) {
    auto args = platform::scm::SplitCommandLine(old->binaryPathName);
    if (args.size() >= 2 && args[1] == "run") {
      // What the Guardian can take over: the config (it has its own) and the DNS listener.
      for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that comes last without its value matches no branch that takes one, and so
        // ends in the refusal below.
        bool hasValue = i + 1 < args.size();
        if ((a == "-c" || a == "--config") && hasValue) {
          // Steps over the value, which would otherwise be read as an unknown option and refused.
          ++i;
        } else if (base::HasPrefix(a, "--config=") || base::HasPrefix(a, "-c=")) {
        } else if (a == "--listen-dns" && hasValue) {
          listenDNS = args[++i];
        } else if (base::HasPrefix(a, "--listen-dns=")) {
          listenDNS = a.substr(13);
        } else {
          return base::New(
              "the qv service carries settings the Guardian cannot take over; re-run qv setup <client-link> "
              "in an "
              "administrator PowerShell to rewrite it");
        }
      }
    }
  }
  // The executable is read from the installed service, so this has to come before WriteUnit
  // replaces that line.
  std::vector<std::string> parts = {GuardianServiceExecutable(), "guardian", "--config", configPath};
  if (!listenDNS.empty()) {
    parts.push_back("--listen-dns");
    parts.push_back(listenDNS);
  }
  parts.push_back("--log-file");
  parts.push_back(kGuardianLog);
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : " ") + quoteArg(p);
  return WriteUnit(line);
}

// Pending states count as loaded, since only kStopped answers false. A missing service is an error
// here, not false.
base::Result<bool> LegacyCoreLoaded() {
  auto a = ServiceArgs();
  if (!a.ok()) return a.error();
  if (a->size() < 2 || (*a)[1] != "run") return false;
  auto st = platform::scm::QueryServiceStatus(kServiceName);
  if (!st.ok()) return st.error();
  return st->state != platform::scm::State::kStopped;
}

namespace {

// This code and the next say that the wanted state holds already, so the start helper and the stop
// helper each take theirs as success.
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceNotActive = 1062;

// Success means that the start was accepted or was not needed; the status is not polled
// afterwards.
base::Error startGuardianService() {
  auto e = platform::scm::StartService(kServiceName);
  if (e && platform::WinCodeOf(e) != std::optional<uint32_t>(kErrorServiceAlreadyRunning))
    return base::Errorf("启动服务: %w", e);
  return {};
}

// Asks the service to stop and polls until it has (a stop is only a request: the service
// ends itself).
base::Error stopServiceAndWait(base::Duration poll, base::Duration limit) {
  auto st = platform::scm::QueryServiceStatus(kServiceName);
  if (!st.ok()) return st.error();
  if (st->state == platform::scm::State::kStopped) return {};
  // A stop already under way is not requested again, only waited for.
  if (st->state != platform::scm::State::kStopPending) {
    auto sent = platform::scm::ControlService(kServiceName, platform::scm::Control::kStop);
    // A service that ended between the two looks has nothing left to stop.
    if (!sent.ok() && platform::WinCodeOf(sent.error()) != std::optional<uint32_t>(kErrorServiceNotActive))
      return base::Errorf("停止服务: %w", sent.error());
  }
  // The limit counts from after the request, on a clock that changes to the system time do not
  // move.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = platform::scm::QueryServiceStatus(kServiceName);
    if (!now.ok()) return base::Errorf("查询服务停止状态: %w", now.error());
    // The state is looked at before the deadline, so a service that stopped during the last sleep
    // still counts, and even a limit of zero gets one look.
    if (now->state == platform::scm::State::kStopped) return {};
    if (std::chrono::steady_clock::now() >= end) return base::New("等待服务停止超时");
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

base::Error EnableGuardian() {
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("reading the qv service configuration: %w",
                        platform::WinError(platform::kErrorAccessDenied));
  auto c = platform::scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) return base::Errorf("reading the qv service configuration: %w", c.error());
  // Writes only when something differs, and writes back the config just read so that the other
  // settings stay. This precedes the start, so a failed start still leaves the service set for
  // boot.
  if (c->startType != platform::scm::StartType::kAuto || c->delayedAutoStart) {
    c->startType = platform::scm::StartType::kAuto;
    c->delayedAutoStart = false;
    if (auto e = platform::scm::ChangeServiceConfig(kServiceName, *c))
      return base::Errorf("setting the qv service to start at boot: %w", e);
  }
  return startGuardianService();
}

base::Error BootoutGuardian() {
  using namespace std::chrono_literals;
  return stopServiceAndWait(300ms, 10s);
}
// The older service and the Guardian share one service name, so the same stop serves both.
base::Error BootoutLegacyCoreUnit() {
  return BootoutGuardian();
}
base::Error RestartGuardian() {
  // The start has to wait for the stop: sent earlier, it could meet the old process, be told that
  // the service runs already and pass for success.
  if (auto e = BootoutGuardian()) return e;
  return startGuardianService();
}

base::Error UninstallService() {
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("连接服务管理器(需管理员): %w", platform::WinError(platform::kErrorAccessDenied));
  auto c = platform::scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) {
    if (platform::WinCodeOf(c.error()) == platform::kErrorServiceDoesNotExist) return {};
    return base::Errorf("打开服务 %s: %w", std::string(kServiceName), c.error());
  }
  (void)BootoutGuardian();  // a stop that fails is no reason to keep the service
  if (auto e = platform::scm::DeleteService(kServiceName)) return base::Errorf("删除服务: %w", e);
  return {};
}

bool GuardianInstalled() {
  auto a = ServiceArgs();
  return a.ok() && a->size() >= 2 && (*a)[1] == "guardian";
}

base::Error SetServiceAutostart(bool on) {
  // Connecting to the manager for changes needs an administrator.
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("连接服务管理器(需管理员): %w", platform::WinError(platform::kErrorAccessDenied));
  auto c = platform::scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) {
    if (platform::WinCodeOf(c.error()) == platform::kErrorServiceDoesNotExist)
      return base::Errorf("打开服务 %s(未安装?): %w", std::string(kServiceName), c.error());
    return base::Errorf("读服务配置: %w", c.error());
  }
  auto args = platform::scm::SplitCommandLine(c->binaryPathName);
  // Only turning off is refused, and only for a Guardian line; an older "run" service may go to
  // start on demand.
  if (!on && args.size() >= 2 && args[1] == "guardian")
    return base::New(
        "the qv Guardian always starts at boot (it is what brings protection back after a restart); to leave "
        "protection off, run qv down");
  c->startType = on ? platform::scm::StartType::kAuto : platform::scm::StartType::kDemand;
  if (auto e = platform::scm::ChangeServiceConfig(kServiceName, *c))
    return base::Errorf("设服务 StartType: %w", e);
  return {};
}

base::Error SetTrayLoginAutostart(bool on) {
  using platform::registry::Root;
  if (on) {
    auto e = platform::registry::SetStringValue(Root::kCurrentUser, kRunKey, "qv",
                                                "\"" + std::string(kInstalledExe) + "\" tray");
    if (e) return base::Errorf("写 HKCU Run: %w", e);
    return {};
  }
  auto e = platform::registry::DeleteValue(Root::kCurrentUser, kRunKey, "qv");
  // A value that is not there is already off, so turning off twice succeeds.
  if (e && platform::WinCodeOf(e) != platform::kErrorFileNotFound) return base::Errorf("删 HKCU Run: %w", e);
  return {};
}

// The entry's text is not looked at: a value that reads as a string means on, wherever it points.
base::Result<bool> TrayLoginAutostartEnabled() {
  auto v = platform::registry::GetStringValue(platform::registry::Root::kCurrentUser, kRunKey, "qv");
  if (v.ok()) return true;
  if (platform::WinCodeOf(v.error()) == platform::kErrorFileNotFound) return false;
  return v.error();
}

std::pair<std::string, base::Error> WindowsServiceState(const std::string& query) {
  if (query == "is-active") {
    auto st = platform::scm::QueryServiceStatus(kServiceName);
    if (!st.ok()) {
      if (platform::WinCodeOf(st.error()) == platform::kErrorServiceDoesNotExist) return {"inactive", {}};
      return {"unknown", st.error()};
    }
    if (st->state == platform::scm::State::kRunning) return {"active", {}};
    if (st->state == platform::scm::State::kStopped) return {"inactive", {}};
    // Start pending and stop pending land here: neither word fits, yet the query itself worked, so
    // no error goes along.
    return {"unknown", {}};
  }
  if (query == "is-enabled") {
    auto c = platform::scm::QueryServiceConfig(kServiceName);
    if (c.ok() && c->startType == platform::scm::StartType::kAuto) return {"enabled", {}};
    // A failed read also ends here as "disabled", without its error, unlike the branch above.
    return {"disabled", {}};
  }
  return {"unknown", {}};
}

}  // namespace qv::install
