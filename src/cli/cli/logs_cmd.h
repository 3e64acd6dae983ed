#pragma once
// logs and the diagnostics archive: the raw logs and a snapshot of the system's state in
// one directory, written by `qv logs --archive` and after every lifecycle command.
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

inline constexpr int kKeepArchives = 12;

// The logs report of one service's tail: ok, kind "logs", the version, the fixed
// side-effect flags, the service, the line count (100 below 1), the text, and on failure the
// error with the hint "try qv logs".
base::Json LogsReportFromTail(const std::string& service, int lines, const std::string& text,
                              const base::Error& err);

// The automatic archives' root: $QV_LOG_ARCHIVE_DIR, else C:\ProgramData\qv\diagnostics.
std::string DefaultLogArchiveRoot();

// Writes qv-logs-<stamp> under root (".qv-log-archives" when blank) and gives its path.
base::Result<std::string> ArchiveClientLogsWithReason(const std::string& root, const std::string& reason);
// Keeps the newest `keep` qv-logs-* directories of root; other entries are never touched.
base::Error PruneLogArchives(const std::string& root, int keep);
// recovery.json: the snapshot redacted as it may leave the machine.
base::Error PersistRecoverySnapshot(const std::string& path, const guardianapi::RecoverySnapshot& s);
// After up, down, reconnect and doctor: an archive under the automatic root, pruned to 12,
// told on standard error; never changes the command's outcome.
void AutoArchiveAfterClientCommand(const std::string& command, const base::Error& commandErr, bool verbose);

}  // namespace qv::cli
