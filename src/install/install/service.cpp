// The Windows service "qv": its definition, control and state words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "install/install/install.h"
#include "install/install/install_internal.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/scm/scm.h"
#include "platform/syserr/syserr.h"

namespace qv::install {

namespace scm = platform::scm;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceNotActive = 1062;

bool hasCode(const base::Error& e, uint32_t code) {
  return platform::WinCodeOf(e) == std::optional<uint32_t>(code);
}

bool missing(const base::Error& e) {
  return hasCode(e, platform::kErrorServiceDoesNotExist);
}

base::Error accessDenied() {
  return platform::WinError(platform::kErrorAccessDenied);
}

// The service opened with all access: an administrator's, and the service must exist.
base::Error openService() {
  if (!platform::CurrentToken().IsRoot()) return base::Errorf("连接服务管理器(需管理员): %w", accessDenied());
  auto c = scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) return base::Errorf("打开服务 %s(未安装?): %w", std::string(kServiceName), c.error());
  return {};
}

// The service opened for queries: anyone's; a missing service comes back unwrapped so that
// callers can tell it.
base::Result<scm::Config> openServiceRead() {
  auto c = scm::QueryServiceConfig(kServiceName);
  if (!c.ok() && !missing(c.error())) return base::Errorf("连接服务管理器: %w", c.error());
  return c;
}

class NativeStopController : public ServiceStopController {
 public:
  base::Result<bool> Stop() override {
    auto st = scm::ControlService(kServiceName, scm::Control::kStop);
    if (!st.ok()) {
      if (hasCode(st.error(), kErrorServiceNotActive)) return true;
      return st.error();
    }
    return st->state == scm::State::kStopped;
  }
  base::Result<bool> Stopped() override {
    auto st = scm::QueryServiceStatus(kServiceName);
    if (!st.ok()) return st.error();
    return st->state == scm::State::kStopped;
  }
};

base::Error stopAndWait() {
  if (auto e = openService()) return e;
  NativeStopController c;
  return StopAndWaitWith(
      c, [] { return std::chrono::steady_clock::now(); },
      [](base::Duration d) { std::this_thread::sleep_for(d); });
}

base::Error startService(bool* started = nullptr) {
  if (started) *started = false;
  if (auto e = openService()) return e;
  auto e = scm::StartService(kServiceName);
  if (hasCode(e, kErrorServiceDisabled)) {
    if (auto c = scm::QueryServiceConfig(kServiceName); c.ok()) {
      c->startType = scm::StartType::kDemand;
      (void)scm::ChangeServiceConfig(kServiceName, *c);
    }
    e = scm::StartService(kServiceName);
  }
  if (!e && started) *started = true;
  if (!e || hasCode(e, kErrorServiceAlreadyRunning)) return {};
  return base::Errorf("启动服务: %w", e);
}

base::Error enableService() {
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("reading the qv service configuration: %w", accessDenied());
  auto c = scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) return base::Errorf("reading the qv service configuration: %w", c.error());
  if (c->startType != scm::StartType::kAuto || c->delayedAutoStart) {
    c->startType = scm::StartType::kAuto;
    c->delayedAutoStart = false;
    if (auto e = scm::ChangeServiceConfig(kServiceName, *c))
      return base::Errorf("setting the qv service to start at boot: %w", e);
  }
  return {};
}

std::string fieldAt(const std::string& line, size_t i) {
  auto f = CommandLineFields(line);
  return f.size() > i ? f[i] : "";
}

}  // namespace

base::Error StopAndWaitWith(ServiceStopController& c,
                            const std::function<std::chrono::steady_clock::time_point()>& now,
                            const std::function<void(base::Duration)>& sleep) {
  auto first = c.Stop();
  if (!first.ok()) return base::Errorf("停止服务: %w", first.error());
  bool stopped = *first;
  auto deadline = now() + 10s;
  for (;;) {
    if (stopped) return {};
    if (now() > deadline) return base::New("等待服务停止超时");
    sleep(300ms);
    auto q = c.Stopped();
    if (!q.ok()) return base::Errorf("查询服务停止状态: %w", q.error());
    stopped = *q;
  }
}

// ---- the def ----

std::vector<std::string> GuardianServiceDefinition::Args() const {
  std::vector<std::string> a = {Executable, "guardian", "--config", ConfigPath};
  if (!ListenDNS.empty()) {
    a.push_back("--listen-dns");
    a.push_back(ListenDNS);
  }
  a.push_back("--log-file");
  a.push_back(Windows ? kGuardianLog : kGuardianLogOther);
  return a;
}

namespace {

constexpr std::string_view kShellUnsafe = " \t\r\n\"'\\$`;&|<>";

}  // namespace

base::Error ValidateWindowsServicePath(const std::string& label, const std::string& path) {
  bool drive = path.size() > 2 &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
               path[2] == '\\';
  if (!drive) return base::Errorf("%s path must be an absolute Windows path: %q", label, path);
  if (path.find_first_of("\"\r\n") != std::string::npos)
    return base::Errorf("%s path must not contain quotes or line breaks: %q", label, path);
  return {};
}

base::Error ValidateServicePath(const std::string& label, const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Errorf("%s path must be absolute: %q", label, path);
  if (path.find_first_of(kShellUnsafe) != std::string::npos)
    return base::Errorf("%s path must not contain whitespace, quotes or shell metacharacters: %q", label,
                        path);
  return {};
}

base::Error GuardianServiceDefinition::Validate() const {
  auto rule = Windows ? ValidateWindowsServicePath : ValidateServicePath;
  if (auto e = rule("Guardian executable", Executable)) return e;
  if (auto e = rule("Guardian config", ConfigPath)) return e;
  if (ListenDNS.find_first_of(kShellUnsafe) != std::string::npos)
    return base::Errorf("DNS listen address must not contain whitespace, quotes or shell metacharacters: %q",
                        ListenDNS);
  return {};
}

// ---- splitting and quoting ----

std::vector<std::string> CommandLineFields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) out.push_back(std::move(cur));
      cur.clear();
      started = false;
    } else {
      cur += c;
      started = true;
    }
  }
  if (started) out.push_back(std::move(cur));
  return out;
}

std::string QuoteWindowsArg(const std::string& s) {
  if (s.empty()) return "\"\"";
  bool space = s.find_first_of(" \t") != std::string::npos;
  if (!space && s.find('"') == std::string::npos) return s;
  std::string out = space ? "\"" : "";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes before a quote are doubled and the quote escaped.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

// ---- writing ----

base::Error SecureGuardianLogsAt(const std::vector<std::string>& paths,
                                 const std::function<base::Error(const std::string&)>& restrict) {
  if (!restrict) return base::New("Guardian log restriction function required");
  for (const auto& p : paths) {
    std::string local = platform::MapWindowsPath(p);
    platform::MakeDirs(local.substr(0, local.find_last_of('/')), 0755);
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("create Guardian log %s: %w", p, platform::ErrnoError(errno, "open", p));
    if (::close(fd) != 0)
      return base::Errorf("create Guardian log %s: %w", p, platform::ErrnoError(errno, "close", p));
    if (auto e = restrict(local)) return base::Errorf("restrict Guardian log %s: %w", p, e);
  }
  return {};
}

base::Error WriteWindowsGuardianService(const GuardianServiceDefinition& given) {
  GuardianServiceDefinition def = given;
  def.Windows = true;
  if (auto e = def.Validate()) return e;
  std::string line;
  for (const auto& a : def.Args()) line += (line.empty() ? "" : " ") + QuoteWindowsArg(a);
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("connecting to the service manager (needs an administrator): %w", accessDenied());
  auto old = scm::QueryServiceConfig(kServiceName);
  if (!old.ok()) {
    if (!missing(old.error())) return base::Errorf("opening the qv service: %w", old.error());
    scm::Config c;
    c.serviceType = scm::kServiceWin32OwnProcess;
    c.errorControl = scm::kServiceErrorIgnore;
    c.binaryPathName = line;
    c.startType = scm::StartType::kAuto;
    c.serviceStartName = "LocalSystem";
    c.displayName = kServiceDisplayName;
    c.description = kServiceDescription;
    if (auto e = scm::CreateService(kServiceName, c)) return base::Errorf("creating the qv service: %w", e);
  } else {
    scm::Config c = *old;  // type, error control and account stay as they are
    c.startType = scm::StartType::kAuto;
    c.delayedAutoStart = false;
    c.displayName = kServiceDisplayName;
    c.description = kServiceDescription;
    c.binaryPathName = line;
    if (auto e = scm::ChangeServiceConfig(kServiceName, c))
      return base::Errorf("rewriting the qv service: %w", e);
  }
  using Action = scm::RecoveryAction;
  std::vector<Action> actions(3, Action{Action::Type::kRestart, 2s});
  if (auto e = scm::ChangeServiceFailureActions(kServiceName, actions, std::chrono::seconds(86400)))
    return base::Errorf("setting the qv service to restart on failure: %w", e);
  return SecureGuardianLogsAt({kGuardianLog, kCoreLog},
                              [](const std::string& p) { return secdir::RestrictToAdministrators(p); });
}

// ---- reading ----

base::Result<ServiceDefinition> ReadService() {
  ServiceDefinition d;
  d.Path = kServiceName;
  d.Windows = true;
  auto c = openServiceRead();
  if (!c.ok()) {
    if (missing(c.error())) return d;
    return base::Errorf("opening the qv service: %w", c.error());
  }
  d.Command = d.Text = c->binaryPathName;
  d.Subcommand = fieldAt(d.Command, 1);
  d.Enabled = c->startType == scm::StartType::kAuto;
  d.StartType = static_cast<uint32_t>(c->startType);
  auto st = scm::QueryServiceStatus(kServiceName);
  d.StateKnown = st.ok();
  d.Active = st.ok() && st->state != scm::State::kStopped;
  return d;
}

// ---- the operations ----

base::Error WindowsServiceExecOps::Enable(const base::Context&) {
  return enableService();
}
base::Result<ServiceDefinition> WindowsServiceExecOps::Read(const base::Context&) {
  return ReadService();
}
base::Error WindowsServiceExecOps::Reload(const base::Context&) {
  return {};
}
base::Error WindowsServiceExecOps::Restore(const base::Context&, const ServiceDefinition& def) {
  if (def.Command.empty()) return {};
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("reading the qv service configuration: %w", accessDenied());
  auto c = scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) return base::Errorf("reading the qv service configuration: %w", c.error());
  c->binaryPathName = def.Command;
  c->startType = static_cast<scm::StartType>(def.StartType);
  if (auto e = scm::ChangeServiceConfig(kServiceName, *c))
    return base::Errorf("restoring the qv service: %w", e);
  return {};
}
base::Error WindowsServiceExecOps::Start(const base::Context&) {
  return startService();
}
base::Error WindowsServiceExecOps::Stop(const base::Context&) {
  return stopAndWait();
}
base::Error WindowsServiceExecOps::WriteGuardian(const GuardianServiceDefinition& def) {
  return WriteWindowsGuardianService(def);
}

base::Error EnableGuardian(bool* started) {
  if (started) *started = false;
  if (auto e = enableService()) return e;
  return startService(started);
}
base::Error BootoutGuardian() {
  return stopAndWait();
}
base::Error BootoutLegacyCoreUnit() {
  return stopAndWait();
}
base::Error RestartGuardian() {
  if (auto e = stopAndWait()) return e;
  return startService();
}

base::Error UninstallService() {
  if (!platform::CurrentToken().IsRoot()) return base::Errorf("连接服务管理器(需管理员): %w", accessDenied());
  auto c = scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) {
    if (missing(c.error())) return {};
    return base::Errorf("打开服务 %s: %w", std::string(kServiceName), c.error());
  }
  (void)stopAndWait();  // a stop that fails is no reason to keep the service
  if (auto e = scm::DeleteService(kServiceName)) return base::Errorf("删除服务: %w", e);
  return {};
}

bool GuardianInstalled() {
  auto d = ReadService();
  return d.ok() && d->Subcommand == "guardian";
}

base::Result<bool> GuardianLoaded() {
  auto d = ReadService();
  if (!d.ok()) return d.error();
  return d->Subcommand == "guardian" && d->Active;
}

base::Result<bool> LegacyCoreLoaded() {
  auto d = ReadService();
  if (!d.ok()) return d.error();
  return d->Subcommand == "run" && d->Active;
}

bool UnitInstalled() {
  return scm::QueryServiceConfig(kServiceName).ok();
}

std::string GuardianServiceExecutable() {
  auto d = ReadService();
  if (d.ok()) {
    std::string exe = fieldAt(d->Command, 0);
    struct stat st {};
    if (!ValidateWindowsServicePath("", exe) && ::stat(platform::MapWindowsPath(exe).c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode))
      return exe;
  }
  return kInstalledExe;
}

base::Result<std::string> WindowsServiceExecCmd() {
  auto c = openServiceRead();
  if (!c.ok()) return c.error();
  return fieldAt(c->binaryPathName, 1);
}

base::Result<std::vector<std::string>> ServiceArgs() {
  auto c = openServiceRead();
  if (!c.ok()) return c.error();
  return CommandLineFields(c->binaryPathName);
}

std::pair<std::string, base::Error> WindowsServiceState(const std::string& query) {
  auto c = openServiceRead();
  if (!c.ok()) {
    std::string word = query == "is-enabled" ? "disabled" : "inactive";
    if (missing(c.error())) return {word, {}};
    return {"unknown", c.error()};
  }
  if (query == "is-active") {
    auto st = scm::QueryServiceStatus(kServiceName);
    if (!st.ok()) return {"unknown", base::Errorf("query service status: %w", st.error())};
    if (st->state == scm::State::kRunning) return {"active", {}};
    if (st->state == scm::State::kStopped) return {"inactive", {}};
    return {"unknown", {}};
  }
  if (query == "is-enabled") return {c->startType == scm::StartType::kAuto ? "enabled" : "disabled", {}};
  return {"unknown", base::Errorf("unsupported service state query: %s", query)};
}

std::string WindowsServiceStateWord(const std::string& query) {
  auto c = openServiceRead();
  if (!c.ok()) return query == "is-enabled" ? "disabled" : "inactive";
  if (query == "is-active") {
    auto st = scm::QueryServiceStatus(kServiceName);
    return st.ok() && st->state == scm::State::kRunning ? "active" : "inactive";
  }
  if (query == "is-enabled") return c->startType == scm::StartType::kAuto ? "enabled" : "disabled";
  return "unknown";
}

// ---- inert here ----

bool LegacyCoreInstalled() {
  return false;
}
base::Error RemoveLegacyCoreUnit() {
  return {};
}
base::Error EnsureEarlyBootFirewallUnit() {
  return {};
}
std::string RetireMenuHelper() {
  return "absent";
}
base::Error EnsureGuardianRollbackCheck() {
  return {};
}
base::Error Reload() {
  return {};
}

base::Result<DNSInspection> InspectDNSContext(const base::Context& ctx, const std::string&) {
  if (auto e = ctx.Err()) return e;
  DNSInspection d;
  d.Note = kDNSTakeoverUnsupported;
  return d;
}

base::Error DisableDNSContextWithRunner(const base::Context&, const std::string&, const CommandRunner&) {
  return base::New(kDNSTakeoverUnsupported);
}

}  // namespace qv::install
