/*
 * Reads who a process is from the operating system and judges it against a recorded or installed
 * identity. InspectWindowsProcess gathers the PID, mapped image path, creation time and a UID
 * derived from the token; SameProcessIdentity and VerifyInstalledProcess then compare those fields
 * without querying the process again. ScanRunningCores filters the process table by file name,
 * inspects what is left and keeps what looksLikeCore accepts. ErrorChannel stands apart: its
 * copies share one State, so a result sent through one copy reaches waiters on another.
 */
#include "guardian/procid/process.h"
#include "guardian/procid/procid_internal.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/proc/process.h"
#include "platform/syserr/syserr.h"

namespace qv::procid {

using base::Error;
using base::Errorf;

struct ErrorChannel::State {
  mutable std::mutex mu;  // guards closed and value
  mutable std::condition_variable cv;
  bool closed = false;
  Error value;
};

ErrorChannel::ErrorChannel() : s_(std::make_shared<State>()) {}

// The flag and the value change under one lock, so a receiver that sees closed also sees the
// value. Waiters are notified after the unlock and need not queue behind the sender.
bool ErrorChannel::Send(Error value) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    s_->value = std::move(value);
  }
  s_->cv.notify_all();
  return true;
}

bool ErrorChannel::Closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

bool ErrorChannel::Receive(const base::Context& ctx, Error* out) const {
  auto state = s_;
  // The callback takes the mutex before it notifies. Without that, the end of ctx could fall
  // between the predicate check and the start of the wait, and the receiver would sleep on.
  uint64_t id = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed || ctx.Done(); });
  // Reading closed rather than ctx means that a value already sent wins over a context that ended
  // at the same time.
  bool got = s_->closed;
  if (got && out) *out = s_->value;
  lock.unlock();
  ctx.RemoveOnDone(id);
  return got;
}

Error ErrorChannel::Value() const {
  std::lock_guard lock(s_->mu);
  return s_->value;
}

namespace {

// The separator after the colon is required: "C:\qv" passes, while "C:qv" and a bare "C:" are
// relative to a current directory and do not.
bool IsDriveForm(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

bool IsSep(char c) {
  return c == '\\' || c == '/';
}

// Whether the process has ended since the handle was opened.
bool EndedMeanwhile(const platform::ProcessHandle& h) {
  return platform::ProcessEnding(h);
}

int ProcessUID(const platform::ProcessTokenInfo& t) {
  return (t.LocalSystem || t.Elevated) ? 0 : 65534;
}

}  // namespace

bool IsAbsolutePath(std::string_view p) {
  return IsDriveForm(p) || (!p.empty() && p[0] == '/');
}

// Splits on either separator and rebuilds with backslashes, without touching the disk.
// "C:/a//b/../qv.exe" gets the root "C:\", drops the empty part, pushes and pops "b", and ends as
// "C:\a\qv.exe". Letter case is kept, so paths that differ in case compare as different.
std::string cleanPathForCompare(std::string_view p) {
  std::string root;
  size_t i = 0;
  if (IsDriveForm(p)) {
    root = std::string(p.substr(0, 2)) + "\\";
    i = 3;
  } else if (!p.empty() && IsSep(p[0])) {
    root = "\\";
    i = 1;
  }
  std::vector<std::string> parts;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::string part(p.substr(i, j - i));
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // At a root, a ".." with nothing to pop is dropped, so "/../a" becomes "\a". A relative path
      // has to keep it: "../../a" becomes "..\..\a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root.empty()) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string liveExecutablePath(std::string_view path) {
  std::string p(path);
  const std::string deleted = " (deleted)";
  // The suffix is 10 characters long, and the size check keeps the subtraction from wrapping on
  // shorter paths. It is cut first, so that the digit test below sees the end of the file name.
  if (p.size() >= 10 && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  size_t sep = p.find_last_of("\\/");
  std::string dir = sep == std::string::npos ? "" : p.substr(0, sep + 1);
  std::string name = sep == std::string::npos ? p : p.substr(sep + 1);
  // The prefix is 11 characters and at least one digit must follow. Keeping the first 6 characters
  // preserves the original case: "QV.EXE.OLD-42" becomes "QV.EXE".
  if (name.size() > 11 && base::EqualFold(name.substr(0, 11), "qv.exe.old-") &&
      name.find_first_not_of("0123456789", 11) == std::string::npos)
    return dir + name.substr(0, 6);
  return p;
}

// One handle serves the whole inspection, so the fields are not pieced together from separate
// lookups by PID. The exit code is checked first because a handle can still open on a process that
// has ended.
base::Result<Inspection> InspectWindowsProcess(int pid, bool wantArgs) {
  if (pid <= 0) return Errorf("%w: PID %d", ErrProcessNotRunning, pid);
  auto h = platform::OpenProcess(pid);
  if (!h.ok()) {
    if (platform::WinCodeOf(h.error()) == platform::kErrorInvalidParameter)
      return Errorf("%w: PID %d", ErrProcessNotRunning, pid);
    return Errorf("open process %d: %w", pid, h.error());
  }
  auto code = platform::GetExitCodeProcess(*h);
  if (!code.ok()) return Errorf("query exit code of process %d: %w", pid, code.error());
  if (*code != platform::kStillActive)
    return Errorf("%w: PID %d exited with %d", ErrProcessNotRunning, pid, *code);
  // A query that fails because the process ended during the inspection is a
  // not-running outcome, like the exit-code check above.
  auto fail = [&](base::FormatString<int, Error> what, const Error& e) -> Error {
    if (EndedMeanwhile(*h)) return Errorf("%w: PID %d exited", ErrProcessNotRunning, pid);
    return Errorf(what, pid, e);
  };
  Inspection out;
  out.Process.PID = pid;
  auto image = platform::QueryFullProcessImageName(*h);
  if (!image.ok()) return fail("read image path of process %d: %w", image.error());
  out.Process.Executable = liveExecutablePath(*image);
  auto created = platform::GetProcessCreationTime(*h);
  if (!created.ok()) return fail("read start time of process %d: %w", created.error());
  // Creation time counts 100-nanosecond ticks, so a start 5 ticks after the Unix epoch gives
  // "windows:500". This number is what tells two processes with a reused PID apart.
  uint64_t unixNanos = (*created - platform::kFiletimeUnixEpoch) * 100;
  out.Process.Generation = "windows:" + std::to_string(unixNanos);
  auto token = platform::OpenProcessTokenInfo(*h);
  if (!token.ok()) return fail("read token of process %d: %w", token.error());
  out.Process.UID = ProcessUID(*token);
  if (wantArgs) {
    auto args = platform::QueryProcessCommandLine(*h);
    if (!args.ok()) return fail("read command line of process %d: %w", args.error());
    out.Args = std::move(*args);
  }
  return out;
}

// Missing data is an error and not false, so a caller cannot mistake an unreadable identity for a
// different process.
base::Result<bool> SameProcessIdentity(const Process& recorded, const Process& observed) {
  if (base::TrimSpace(recorded.Generation).empty() || base::TrimSpace(observed.Generation).empty())
    return base::New("process generation is unavailable");
  if (!IsAbsolutePath(recorded.Executable) || !IsAbsolutePath(observed.Executable))
    return base::New("process executable path is unavailable");
  return recorded.PID == observed.PID && recorded.UID == observed.UID &&
         recorded.Generation == observed.Generation &&
         cleanPathForCompare(recorded.Executable) == cleanPathForCompare(observed.Executable);
}

Error VerifyInstalledProcess(const Process& p, std::string_view installedPath) {
  if (p.PID <= 0) return base::New("Core PID must be positive");
  if (p.UID != 0) return Errorf("Core effective UID %d is not root", p.UID);
  if (base::TrimSpace(p.Generation).empty()) return base::New("Core process generation is unavailable");
  if (!IsAbsolutePath(p.Executable) || !IsAbsolutePath(installedPath))
    return base::New("Core executable paths must be absolute");
  if (cleanPathForCompare(p.Executable) != cleanPathForCompare(installedPath))
    return base::New("running Core executable path does not match installed path");
  return {};
}

// The bare name "qv" must match exactly, while the ".exe" forms ignore case. The moved-aside
// prefix is accepted with whatever follows it, unlike in liveExecutablePath, which insists on
// digits.
bool isQvExecutableName(std::string_view name) {
  if (name == "qv") return true;
  std::string lower = base::ToLower(name);
  return lower == "qv.exe" || (lower.size() >= 11 && lower.compare(0, 11, "qv.exe.old-") == 0);
}

namespace {
std::string_view FileName(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}
}  // namespace

// The size test comes before args[1] and args[0] are read. Either the image or the first argument
// may carry the name, so a Core started through another executable is still recognised.
bool looksLikeCore(std::string_view executable, const std::vector<std::string>& args, int uid) {
  if (uid != 0 || args.size() < 2 || args[1] != "run") return false;
  return isQvExecutableName(FileName(executable)) || isQvExecutableName(FileName(args[0]));
}

base::Result<std::vector<Process>> ScanRunningCores(std::string_view reason) {
  if (!platform::CurrentProcessElevated())
    return base::New(
        "scan for running Core processes requires an elevated process (an unelevated scan cannot read the "
        "command "
        "line of a Core running as SYSTEM, and blind reads as clean)");
  auto snapshot = platform::SnapshotProcesses();
  if (!snapshot.ok()) return Errorf("enumerate processes: %w", snapshot.error());
  int self = static_cast<int>(getpid());
  int enumerated = 0, named = 0;
  std::vector<Process> cores;
  for (const auto& entry : *snapshot) {
    ++enumerated;
    // Filtering by name first keeps an unrelated process that cannot be opened from failing the
    // whole scan.
    if (!isQvExecutableName(entry.ExeFile)) continue;
    ++named;
    auto seen = InspectWindowsProcess(entry.PID, true);
    if (!seen.ok()) {
      // A process that ended after the snapshot is no running Core and is skipped. Other failures
      // end the scan, since leaving the entry out would report fewer Cores than may exist.
      if (base::Is(seen.error(), ErrProcessNotRunning)) continue;
      return Errorf("cannot rule out a running Core: %w", seen.error());
    }
    if (entry.PID != self && looksLikeCore(seen->Process.Executable, seen->Args, seen->Process.UID))
      cores.push_back(seen->Process);
  }
  // An empty table is treated as a failed enumeration, because at least the calling process should
  // be in it.
  if (enumerated == 0) return base::New("enumerate processes: the process list was empty");
  base::Logf("guardian_core_scan reason=%s enumerated=%d qv_named=%d cores=%d", reason, enumerated, named,
             static_cast<int>(cores.size()));
  return cores;
}

std::string ScannedCorePIDs(const std::vector<Process>& cores) {
  std::string out;
  for (size_t i = 0; i < cores.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(cores[i].PID);
  }
  return out;
}

}  // namespace qv::procid
