#pragma once
// Putting the program on the machine: the executable in its folder, the Windows service
// "qv" that runs the Guardian, start at boot and the tray's login start.
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::install {

inline constexpr const char* kServiceName = "qv";
inline constexpr const char* kInstalledExe = "C:\\Program Files\\qv\\qv.exe";
inline constexpr const char* kGuardianLog = "C:\\ProgramData\\qv\\qv-guard.err.log";

// Copies the running executable to C:\Program Files\qv\qv.exe unless it already runs from
// there; gives that path.
base::Result<std::string> SelfInstall();

// The service's command line: executable, "guardian", "--config", the path, "--log-file",
// the Guardian's log; each part quoted when empty or holding a blank or a tab.
std::string WindowsGuardianCommandLine(const std::string& executable, const std::string& configPath);

// Creates or updates the service "qv" to run the command line: automatic start,
// LocalSystem, restarted 2 s after each of its first three failures, counted anew after a day.
base::Error WriteUnit(const std::string& commandLine);

// The service's command line split into its words; fails when the service cannot be read.
base::Result<std::vector<std::string>> ServiceArgs();
// The second word of the service's command line is "guardian".
bool GuardianInstalled();

// The service "qv" can be opened for reading.
bool UnitInstalled();
// The first word of the service's command line when it names an existing copy of the
// program, else C:\Program Files\qv\qv.exe.
std::string GuardianServiceExecutable();
// Creates or rewrites the service to run the Guardian. An older definition that runs the
// Core directly ("run") hands over its DNS listen address; any other setting of it cannot
// be carried and is refused.
base::Error WriteGuardianServiceForUp(const std::string& configPath);
// The service runs the older command "run" and is not stopped.
base::Result<bool> LegacyCoreLoaded();

// Service control through the service manager: start (automatic start set first; one that
// already runs counts as started), stop and wait (every 300 ms, 10 s at most), restart,
// and removal (stopped first; a missing service is success).
base::Error EnableGuardian();
base::Error BootoutGuardian();
base::Error BootoutLegacyCoreUnit();
base::Error RestartGuardian();
base::Error UninstallService();

base::Error SetServiceAutostart(bool on);
// The signed-in user's Run entry "qv" = "C:\Program Files\qv\qv.exe" tray.
base::Error SetTrayLoginAutostart(bool on);
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Whether that entry exists: false without an error when the key or the value is missing.
base::Result<bool> TrayLoginAutostartEnabled();

// The service "qv" in systemctl's words. "is-active": "active" while it runs, "inactive" when
// stopped or not installed, "unknown" in any other state (no error) or when the query fails
// (with the error). Any other query: "unknown".
std::pair<std::string, base::Error> WindowsServiceState(const std::string& query);

}  // namespace qv::install
