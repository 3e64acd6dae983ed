#pragma once
// The process and token queries the system makes of Windows, answered from /proc.
//
// A ProcessHandle holds a pidfd, so like a Windows process handle it keeps naming the
// process it was opened on: once that process has ended, a new process that reuses its
// id is never read or signalled through the old handle. Every query re-checks the
// handle after reading /proc, so what it answers belongs to the handle's process.
//
// A zombie has ended: GetExitCode reports its exit status, never STILL_ACTIVE.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::platform {

// The exit code of a process that has not ended.
inline constexpr uint32_t kStillActive = 259;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  int PID() const { return pid_; }
  bool valid() const { return fd_ >= 0; }

 private:
  friend base::Result<ProcessHandle> OpenProcess(int pid);
  friend struct ProcessHandleAccess;
  int pid_ = 0;
  int fd_ = -1;
  uint64_t startTicks_ = 0;  // start time (clock ticks since boot) seen when opened
};

// Opens a process for limited queries. An id that names no process fails with the
// Windows code 87 (ERROR_INVALID_PARAMETER); one that may not be opened with 5.
base::Result<ProcessHandle> OpenProcess(int pid);

// kStillActive while the process runs; its exit status once it has ended (a zombie's
// status from /proc, 0 when nothing is left to read).
base::Result<uint32_t> GetExitCodeProcess(const ProcessHandle& h);

// The absolute path of the process image. A replaced image reads without its
// " (deleted)" suffix: the identity keeps naming the path it was started from.
base::Result<std::string> QueryFullProcessImageName(const ProcessHandle& h);

// Creation time as a count of 100 ns intervals since 1601-01-01. The count runs from a
// per-boot origin derived from the kernel's boot id rather than from the wall clock,
// so a clock step after boot never changes a process's identity, and a process of an
// earlier boot never matches one of this boot.
base::Result<uint64_t> GetProcessCreationTime(const ProcessHandle& h);

// The token of the process: its effective user, and whether it counts as elevated.
struct ProcessTokenInfo {
  uid_t UID = 0;
  bool Elevated = false;
  bool LocalSystem = false;
};
base::Result<ProcessTokenInfo> OpenProcessTokenInfo(const ProcessHandle& h);

// The process's command line, already split into arguments.
base::Result<std::vector<std::string>> QueryProcessCommandLine(const ProcessHandle& h);

// Ends the process at once (SIGKILL through the handle). A process that has already
// ended fails with the Windows code 5 (ERROR_ACCESS_DENIED), as Windows answers it.
base::Error TerminateProcess(const ProcessHandle& h);

// One entry of a process-table snapshot: the id and the image file name (no folder).
struct ProcessEntry {
  int PID = 0;
  std::string ExeFile;
};
// Every process of the machine at one moment. Fails only when the table cannot be read.
// The stand-in's machine is its platform root: processes started under another
// QV_PLATFORM_ROOT are on another machine and not listed.
base::Result<std::vector<ProcessEntry>> SnapshotProcesses();

// True once the process has ended or has begun to exit (its image and files may already
// be gone while its exit code is not yet set).
bool ProcessEnding(const ProcessHandle& h);

// Blocks until the process ends or ctx ends, whichever comes first, without waking in
// between (Windows waits on the process handle and a cancel event together). True once
// the process has ended.
bool WaitForProcessEnd(const ProcessHandle& h, const base::Context& ctx);

// Whether the calling process's own token is elevated.
bool CurrentProcessElevated();

}  // namespace qv::platform
