#pragma once
// The client's log files on this machine and their tails, as `qv logs` shows them.
#include <iosfwd>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace qv::install {

// C:\ProgramData\qv\qv-guard.err.log, qv.log, service.log (Windows paths).
std::vector<std::string> ClientLogPaths();
// The first two of them.
std::vector<std::string> GuardianLogPaths();

// For the unit "qv.service": the last `lines` lines (0 or less: 100) of each client log file
// that exists, the most recently written first, each under a header with the age of its last
// write, and a notice when only stale files could be read; fails when none exists. Any other
// unit is a systemd unit, read through journalctl.
base::Result<std::string> TailLogs(const std::string& unit, int lines);
base::Result<std::string> TailLogsAt(const std::string& unit, int lines, base::Time now);
// The same printed to out (a systemd unit's journal to this process's own output); following
// the client's files is refused on this platform.
base::Error ShowLogs(const std::string& unit, int lines, bool follow, std::ostream& out);
// The client's logs are files here, not a journal.
bool ClientLogsAreFiles();

// The last lines of one file from its last 64 KiB, trailing line breaks dropped; "" when
// it cannot be read or is empty.
std::string GuardianLogTailAt(const std::string& path, int lines);

// "%ds", "%dm", "%dh" or "%d天" of an age.
std::string HumanAge(base::Duration age);

}  // namespace qv::install
