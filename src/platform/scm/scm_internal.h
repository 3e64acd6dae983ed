#pragma once
// What the starting side and a service's watcher share of the database.
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/scm/scm.h"

namespace qv::platform::scm {

// Under the database lock: a stopped, enabled service is claimed for a start, spawn runs
// with its definition and answers the new process's id, which is recorded as start pending.
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, or spawn's error otherwise.
base::Result<int> ClaimStart(const std::string& name,
                             const std::function<base::Result<int>(const Config&)>& spawn);

// The service process pid has ended. When it had not reported "stopped", the end is a
// failure: it is recorded (state stopped, ERROR_PROCESS_ABORTED, one more failure, the count
// started anew once the reset period passed without one) and the recovery action for this
// failure is answered (the last one repeats).
std::optional<RecoveryAction> RecordServiceEnd(const std::string& name, int pid, base::Time now);

// A running service's own report of its status. Once it has reported "stopped" the service may
// be started again while this process still ends; a report that comes after the record names
// the new start's process is that of an instance gone, and changes nothing.
base::Error ReportOwnStatus(const std::string& name, const Status& status);

// Removes a service's control channel at path, under the database lock, unless the record names
// another process that runs: a new start has made its own channel at the same path by then.
base::Error RemoveOwnControlPath(const std::string& name, const std::string& path);

}  // namespace qv::platform::scm
