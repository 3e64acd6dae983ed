#pragma once
// Putting the program on the machine: the executable in its folder, the Windows service
// "qv" that runs the Guardian, start at boot and the tray's login start.
#include <string>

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

base::Error SetServiceAutostart(bool on);
// The signed-in user's Run entry "qv" = "C:\Program Files\qv\qv.exe" tray.
base::Error SetTrayLoginAutostart(bool on);
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace qv::install
