#pragma once
// Putting the program on the machine: the executable in its folder, the Windows service
// "qv" that runs the Guardian (its definition, control and state words), moving an older
// service that ran the Core directly over to the Guardian, start at boot and the tray's
// login start, and the server's systemd units.
//
// Writing, enabling, starting, stopping and deleting the service need an administrator;
// reading its definition and its state does not. Every operation is a plain synchronous
// call; nothing here retries or logs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::install {

inline constexpr const char* kServiceName = "qv";
inline constexpr const char* kServiceDisplayName = "qv";
inline constexpr const char* kServiceDescription = "qv Guardian: keeps the qv tunnel and its kill switch up";
inline constexpr const char* kInstalledExe = "C:\\Program Files\\qv\\qv.exe";
inline constexpr const char* kGuardianLog = "C:\\ProgramData\\qv\\qv-guard.err.log";
inline constexpr const char* kGuardianLogOther = "/var/log/qv-guard.err.log";
inline constexpr const char* kCoreLog = "C:\\ProgramData\\qv\\qv.log";
inline constexpr const char* kServiceLog = "C:\\ProgramData\\qv\\service.log";
inline constexpr const char* kDefaultConfigPath = "C:\\ProgramData\\qv\\config.yaml";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// ---- the service definition ----

// What the Guardian service is to run.
struct GuardianServiceDefinition {
  std::string Executable;  // absolute
  std::string ConfigPath;  // absolute
  std::string ListenDNS;   // "" for none
  bool Windows = true;     // the Windows path rule and log path

  // Executable, "guardian", "--config", ConfigPath, ["--listen-dns", ListenDNS,] "--log-file", the log.
  std::vector<std::string> Args() const;
  // The path rule of the platform on Executable ("Guardian executable") and ConfigPath
  // ("Guardian config"); ListenDNS free of blanks, quotes and shell metacharacters.
  base::Error Validate() const;
};

// The installed service as read back. Path is the service name; a missing service has only
// Path and Windows set.
struct ServiceDefinition {
  std::string Path;
  std::string Text;
  std::string Command;     // the command line the manager runs; "" when there is no service
  std::string Subcommand;  // its second field: "guardian", or "run" for the older service
  bool Enabled = false;    // automatic start
  bool Active = false;     // the status is known and not stopped (start pending counts)
  bool StateKnown = false;
  bool Windows = true;
  uint32_t StartType = 0;  // as read, for Restore
};

// The service operations the migration works through.
class ServiceOps {
 public:
  virtual ~ServiceOps() = default;
  virtual base::Error Enable(const base::Context& ctx) = 0;
  virtual base::Result<ServiceDefinition> Read(const base::Context& ctx) = 0;
  virtual base::Error Reload(const base::Context& ctx) = 0;
  virtual base::Error Restore(const base::Context& ctx, const ServiceDefinition& def) = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual base::Error WriteGuardian(const GuardianServiceDefinition& def) = 0;
};

// The operations over the service control manager (the contexts are not consulted).
class WindowsServiceExecOps : public ServiceOps {
 public:
  base::Error Enable(const base::Context& ctx) override;
  base::Result<ServiceDefinition> Read(const base::Context& ctx) override;
  base::Error Reload(const base::Context& ctx) override;
  // Puts back the snapshot's command line and start type; nothing for an empty snapshot.
  base::Error Restore(const base::Context& ctx, const ServiceDefinition& def) override;
  base::Error Start(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error WriteGuardian(const GuardianServiceDefinition& def) override;
};

// A stored command line split the way the service's definition is read: a double quote
// toggles quoting (and starts a field), a blank outside quotes ends a field; everything else,
// tabs and backslashes included, is part of the field.
std::vector<std::string> CommandLineFields(const std::string& commandLine);
// The Windows argument quoting that the platform's argument splitter reverses.
std::string QuoteWindowsArg(const std::string& arg);

// Creates the service, or rewrites it keeping its type, error control and account: automatic
// start, the display name, the description and the definition's command line; then three restarts
// after 2 s on failure, counted anew after a day; then both Guardian log files prepared
// (created, mode 0600) and restricted to administrators. The def is checked first, and
// always by the Windows rule.
base::Error WriteWindowsGuardianService(const GuardianServiceDefinition& def);

// The definition; a missing service is no error.
base::Result<ServiceDefinition> ReadService();

// Enable, then start; the first failure. A service that runs already counts as started;
// started, when given, tells whether this call started it.
base::Error EnableGuardian(bool* started = nullptr);
// Stop and wait (every 300 ms, 10 s at most); the start type is left alone.
base::Error BootoutGuardian();
base::Error BootoutLegacyCoreUnit();
// Stop and wait, then start (a disabled service is set to start on demand first; one that
// already runs counts as started).
base::Error RestartGuardian();
// Stop, wait and delete; a missing service is success.
base::Error UninstallService();

// The service runs the Guardian (a read failure answers false).
bool GuardianInstalled();
// It runs the Guardian and is not stopped.
base::Result<bool> GuardianLoaded();
// It runs the older "run" and is not stopped.
base::Result<bool> LegacyCoreLoaded();
// The service opens for reading.
bool UnitInstalled();
// The executable the installed service names when it is an absolute Windows path of an
// existing file, else C:\Program Files\qv\qv.exe.
std::string GuardianServiceExecutable();
// The second field of the installed command line ("" with fewer than two).
base::Result<std::string> WindowsServiceExecCmd();
// The service's command line in fields; fails when it cannot be read.
base::Result<std::vector<std::string>> ServiceArgs();

// State words in systemctl's terms for "is-active" and "is-enabled": without an error
// ("inactive" or "disabled" when in doubt, "unknown" for another query), and with one
// ("unknown" and why).
std::string WindowsServiceStateWord(const std::string& query);
std::pair<std::string, base::Error> WindowsServiceState(const std::string& query);

// Inert here: the callers that other platforms need find them and nothing happens.
bool LegacyCoreInstalled();
base::Error RemoveLegacyCoreUnit();
base::Error EnsureEarlyBootFirewallUnit();
std::string RetireMenuHelper();  // "absent"
base::Error EnsureGuardianRollbackCheck();
base::Error Reload();
inline constexpr const char* kDNSTakeoverUnsupported = "DNS 接管仅支持 macOS";
struct DNSInspection {
  bool Supported = false;
  bool Managed = false;
  std::string Note;
  std::vector<std::string> Servers;
};
using CommandRunner = std::function<base::Result<std::string>(const std::vector<std::string>&)>;
base::Result<DNSInspection> InspectDNSContext(const base::Context& ctx, const std::string& service);
base::Error DisableDNSContextWithRunner(const base::Context& ctx, const std::string& service,
                                        const CommandRunner& runner);

// ---- the executable ----

// Copies the running executable to C:\Program Files\qv\qv.exe unless it already runs from
// there; gives that path.
base::Result<std::string> SelfInstall();
// Puts bytes in the target's place through a temporary ".qv-*" file beside it, also while the
// target runs: a running target is moved aside to "<target>.old-<ns>" (put back when placing
// fails), and the copies earlier replacements moved aside are removed first. No temporary
// file survives a failure.
base::Error ReplaceBinary(const std::string& target, const std::string& bytes);

// The service's command line: executable, "guardian", "--config", the path, "--log-file",
// the Guardian's log; each part quoted when empty or holding a blank or a tab.
std::string WindowsGuardianCommandLine(const std::string& executable, const std::string& configPath);
// The executable and config path of such a line.
base::Result<std::pair<std::string, std::string>> ParseWindowsGuardianCommand(const std::string& text);
// Writes the Guardian service from such a line.
base::Error WriteUnit(const std::string& text);

// ---- start at boot and at login ----

base::Error SetServiceAutostart(bool on);
// The signed-in user's Run entry "qv" = "C:\Program Files\qv\qv.exe" tray.
base::Error SetTrayLoginAutostart(bool on);
base::Result<bool> TrayLoginAutostartEnabled();
// The service, then (when that worked) the tray entry.
base::Error SetAutostart(bool on);
bool AutostartEnabled();

// ---- the older service ----

// The Guardian def an older "run" command line carries over (its config path and DNS
// listen address; the start-failure file is dropped), or none when it carries anything
// the Guardian cannot take over.
std::optional<GuardianServiceDefinition> LegacyRunSpecFor(bool windows, const std::string& commandLine,
                                                    const std::string& executable,
                                                    const std::string& defaultConfigPath);
// Rewrites the service to run the Guardian with this config, carrying an older definition's
// settings over (refused when they cannot be).
base::Error WriteGuardianServiceForUp(const std::string& configPath);

// What the command line gives the migration and the take-over.
struct MigrationSteps {
  std::function<base::Error(const std::string& configPath)> Preflight;  // may be empty
  std::function<base::Error(bool on)> RecordIntent;
  std::function<bool(const base::Context&)> WaitReady;
};
// "not_needed", "unrecognized", "preflight_failed", "running", "at_next_start" or
// "rolled_back", and the error that rides along.
std::pair<std::string, base::Error> MigrateToGuardian(const base::Context& ctx, ServiceOps& ops,
                                                      const std::string& executable,
                                                      const std::string& defaultConfigPath,
                                                      const MigrationSteps& steps);
// When the service manager started this process as the older service with exactly the
// installed command line: the service rewritten to run the Guardian and the Guardian's
// argument list; empty when there is nothing to take over.
std::pair<std::vector<std::string>, base::Error> TakeOverLegacyServiceStart(
    const base::Context& ctx, const std::vector<std::string>& ownArgs, const std::string& executable,
    const std::string& defaultConfigPath, const MigrationSteps& steps);
// The same without the check of how the process was started, over any operations.
std::pair<std::vector<std::string>, base::Error> TakeOverLegacyServiceStartWith(
    const base::Context& ctx, ServiceOps& ops, const std::vector<std::string>& ownArgs,
    const std::string& executable, const std::string& defaultConfigPath, const MigrationSteps& steps);

// ---- the server's systemd units ----

inline constexpr const char* kUnitDir = "/etc/systemd/system";
// Runs systemctl, its output and errors the caller's.
base::Error RunSystemctl(const std::vector<std::string>& args);
// Replaces the unit file (mode 0644), then reloads systemd.
base::Error WriteUnitFile(const std::string& path, const std::string& text);
// Disables, stops and removes qv-server.service, or qv-share-<name>.service; only the reload
// can fail the call.
base::Error UninstallServer();
base::Error UninstallShare(const std::string& name);
// The word `systemctl <verb> <unit>` prints ("active", "inactive", "enabled", ...), whatever
// its exit status; "unknown" when it prints nothing or cannot run.
std::string UnitState(const std::string& verb, const std::string& unit);

// Where a server runs the program from (deployment puts it there too).
inline constexpr const char* kServerInstalledExe = "/usr/local/bin/qv";
// Copies the running executable to /usr/local/bin/qv unless it already runs from there; gives
// that path.
base::Result<std::string> SelfInstallServer();

}  // namespace qv::install
