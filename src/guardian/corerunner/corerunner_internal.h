#pragma once
// The record file and the operating system's process operations behind the runner, for the package, its tests
// and its probe.
#include <memory>
#include <string>

#include "base/error.h"
#include "guardian/corerunner/runner.h"

namespace qv::corerunner {

bool validRecord(const ProcessRecord& r);
base::Error saveProcessRecord(const std::string& path, const ProcessRecord& r);
// A missing file fails with base::ErrNotExist in the chain.
base::Result<ProcessRecord> loadProcessRecord(const std::string& path);
base::Error removeProcessRecordFile(const std::string& path);

// Inspection by identity; spawns in a session of the child's own (so the Core outlives
// the Guardian), output appended to the Core log (logPath, default qv.log), which moves
// to "<log>.1" once it has reached 8 MiB as a Core is spawned.
std::shared_ptr<ProcessOperations> osProcessOperations(std::string logPath = "");

}  // namespace qv::corerunner
