/*
 * Checks, writes, reads and deletes the durable record of the Core process, and builds the error
 * that reports uncertain ownership. validRecord runs before a write and after a read, so a
 * malformed record is refused in both directions. Nothing here takes a lock: a caller that
 * compares a record before removing it must hold its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "guardian/corerunner/corerunner_internal.h"
#include "guardian/corerunner/runner.h"
#include "guardian/state/store.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::corerunner {

using base::Error;
using base::Errorf;

const char* const kRefusalAdvice =
    "qv up re-verifies this on every attempt; if it still refuses, a Core really is running (or the scan "
    "cannot "
    "answer) — see guardian_core_scan / guardian_core_still_running_on_release in "
    "C:\\ProgramData\\qv\\qv-guard.err.log";

// The body reads the members because p and c have been moved from. A cause "x" gives the message
// "Core process ownership is uncertain: x", and both errors go into Causes so that either can be
// matched. Uncertain is set whatever the caller passed.
OwnershipUncertainError::OwnershipUncertainError(procid::Process p, Error c)
    : Process(std::move(p)), Cause(std::move(c)) {
  Process.Uncertain = true;
  Message = Cause ? ErrCoreOwnershipUncertain.Message() + ": " + Cause.Message()
                  : ErrCoreOwnershipUncertain.Message();
  Causes.push_back(ErrCoreOwnershipUncertain);
  if (Cause) Causes.push_back(Cause);
}

Error OwnershipUncertain(Process p, Error cause) {
  return base::MakeError<OwnershipUncertainError>(std::move(p), std::move(cause));
}

const OwnershipUncertainError* AsOwnershipUncertain(const Error& err) {
  return base::As<OwnershipUncertainError>(err);
}

std::string DefaultStatePath() {
  return platform::StateDir() + "/core-process.json";
}
std::string DefaultStartFailurePath() {
  return platform::StateDir() + "/core-start-failure.json";
}

// Each state allows just what is known at that point of a start. A record with pid 412 and state
// "spawned" is valid without an executable; the same record with no state counts as owned and is
// rejected for lacking one. An unknown state is rejected too.
bool validRecord(const ProcessRecord& r) {
  if (r.State == "launching") return r.PID == 0 && r.Executable.empty() && r.Generation.empty();
  if (r.State == "spawned") return r.PID > 0;
  if (r.State == "owned" || r.State.empty())
    return r.PID > 0 && procid::IsAbsolutePath(r.Executable) && !base::TrimSpace(r.Generation).empty();
  return false;
}

Error saveProcessRecord(const std::string& path, const ProcessRecord& r) {
  if (!validRecord(r)) return base::New("invalid Core process record");
  auto slash = path.rfind('/');
  // "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (!platform::MakeDirs(dir, 0700)) return platform::ErrnoError(errno, "mkdir", dir);
  // A directory that already existed may have a wider mode, so 0700 is set again; if that fails,
  // nothing is written.
  if (::chmod(dir.c_str(), 0700) != 0) return platform::ErrnoError(errno, "chmod", dir);
  base::Json j = base::Json::object();
  j["pid"] = r.PID;
  j["executable"] = r.Executable;
  j["generation"] = r.Generation;
  if (!r.State.empty()) j["state"] = r.State;
  return state::WriteJSONAtomically(path, j);
}

base::Result<ProcessRecord> loadProcessRecord(const std::string& path) {
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  // Returned unwrapped so that callers can match ErrNotExist and tell a missing record from an
  // unreadable one.
  if (!data.ok()) return data.error();
  auto j = base::ParseJson(*data);
  if (!j.ok()) return Errorf("decode Core process record: %w", j.error());
  ProcessRecord r;
  // A field of the wrong type, such as a pid given as a string, throws and becomes a decode error.
  // Missing or null fields keep their defaults and are judged by validRecord below.
  try {
    if (!j->is_object()) throw std::runtime_error("the record is not a JSON object");
    if (auto it = j->find("pid"); it != j->end() && !it->is_null()) r.PID = it->get<int>();
    if (auto it = j->find("executable"); it != j->end() && !it->is_null())
      r.Executable = it->get<std::string>();
    if (auto it = j->find("generation"); it != j->end() && !it->is_null())
      r.Generation = it->get<std::string>();
    if (auto it = j->find("state"); it != j->end() && !it->is_null()) r.State = it->get<std::string>();
  } catch (const std::exception& e) {
    return Errorf("decode Core process record: %w", base::New(e.what()));
  }
  if (!validRecord(r)) return base::New("invalid Core process record");
  return r;
}

Error removeProcessRecordFile(const std::string& path) {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::ErrnoError(errno, "remove", path);
  return {};
}

}  // namespace qv::corerunner
