#include "platform/proc/process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "platform/proc/stat.h"
#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::platform {

struct ProcessHandleAccess {
  static int fd(const ProcessHandle& h) { return h.fd_; }
  static uint64_t startTicks(const ProcessHandle& h) { return h.startTicks_; }
};

namespace {

// Called through syscall(2): this C library's <sys/pidfd.h> has no C linkage for C++.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::string ProcPath(int pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// True once the handle's process has ended (a zombie included).
bool Ended(const ProcessHandle& h) {
  struct pollfd p = {ProcessHandleAccess::fd(h), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// After /proc was read for the handle: the reading belongs to the handle's process when
// that process still runs, or when the id still shows the start time seen at opening.
bool StillSameProcess(const ProcessHandle& h) {
  if (!Ended(h)) return true;
  auto st = ReadStat(h.PID());
  return st && st->StartTicks == ProcessHandleAccess::startTicks(h);
}

base::Error GoneError() { return WinError(kErrorInvalidParameter); }

base::Error ReadError(int errnum, const std::string& path) {
  if (errnum == EACCES || errnum == EPERM) return WinError(kErrorAccessDenied);
  return ErrnoError(errnum, "read", path);
}

uint64_t BootOriginFiletime() {
  static const uint64_t origin = [] {
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(f, id);
    // FNV-1a of the boot id, spread over ten years from 2000-01-01.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) {
      h ^= c;
      h *= 1099511628211ull;
    }
    constexpr uint64_t k2000 = kFiletimeUnixEpoch + 946684800ull * 10000000ull;
    constexpr uint64_t kTenYears = 10ull * 365 * 86400 * 10000000ull;
    return k2000 + h % kTenYears;
  }();
  return origin;
}

// Whether the process belongs to this machine: the stand-in's machine is its platform
// root, so a process started under another QV_PLATFORM_ROOT runs on another machine.
// A process whose environment cannot be read is counted in: nothing is hidden on a guess.
bool OnThisMachine(int pid, const std::string& ourRoot) {
  // Read without a stream: a process that ends while it is read fails the read with ESRCH,
  // which a stream buffer throws for.
  auto got = base::ReadFile(ProcPath(pid, "environ"));
  if (!got.ok()) return true;
  const std::string& raw = *got;
  const std::string key = "QV_PLATFORM_ROOT=";
  std::string theirs;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (raw.compare(start, key.size(), key) == 0) theirs = raw.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return theirs == ourRoot;
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), fd_(o.fd_), startTicks_(o.startTicks_) {
  o.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    startTicks_ = o.startTicks_;
    o.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

base::Result<ProcessHandle> OpenProcess(int pid) {
  if (pid <= 0) return GoneError();
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    int err = errno;
    if (err == ESRCH || err == EINVAL) return GoneError();
    if (err == EPERM || err == EACCES) return WinError(kErrorAccessDenied);
    return ErrnoError(err, "pidfd_open");
  }
  ProcessHandle h;
  h.pid_ = pid;
  h.fd_ = fd;
  // Reaped between the open and the read: the process object is gone.
  auto st = ReadStat(pid);
  if (!st) return GoneError();
  h.startTicks_ = st->StartTicks;
  // The id was reused between pidfd_open and the read: the handle's process is gone.
  if (Ended(h)) {
    auto again = ReadStat(pid);
    if (!again || again->StartTicks != st->StartTicks) return GoneError();
  }
  return h;
}

base::Result<uint32_t> GetExitCodeProcess(const ProcessHandle& h) {
  if (!h.valid()) return WinError(kErrorInvalidParameter);
  if (!Ended(h)) return kStillActive;
  auto st = ReadStat(h.PID());
  if (!st || st->StartTicks != ProcessHandleAccess::startTicks(h)) return 0u;
  int status = st->ExitCode;
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<uint32_t>(128 + WTERMSIG(status));
  return static_cast<uint32_t>(status);
}

base::Result<std::string> QueryFullProcessImageName(const ProcessHandle& h) {
  if (!h.valid()) return WinError(kErrorInvalidParameter);
  std::string path = ProcPath(h.PID(), "exe");
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    int err = errno;
    if (!StillSameProcess(h)) return WinError(kErrorAccessDenied);
    return ReadError(err, path);
  }
  if (!StillSameProcess(h)) return WinError(kErrorAccessDenied);
  std::string image(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (image.size() >= 10 && image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
    image.resize(image.size() - deleted.size());
  return image;
}

base::Result<uint64_t> GetProcessCreationTime(const ProcessHandle& h) {
  if (!h.valid()) return WinError(kErrorInvalidParameter);
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  uint64_t ticks = ProcessHandleAccess::startTicks(h);
  uint64_t intervals = ticks * (10000000ull / static_cast<uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100));
  return BootOriginFiletime() + intervals;
}

base::Result<ProcessTokenInfo> OpenProcessTokenInfo(const ProcessHandle& h) {
  if (!h.valid()) return WinError(kErrorInvalidParameter);
  std::string path = ProcPath(h.PID(), "status");
  std::ifstream f(path);
  if (!f) return ReadError(errno, path);
  std::string line;
  bool found = false;
  unsigned long real = 0, effective = 0;
  while (std::getline(f, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      found = static_cast<bool>(in >> real >> effective);
      break;
    }
  }
  if (!StillSameProcess(h)) return WinError(kErrorAccessDenied);
  if (!found) return WinError(kErrorAccessDenied);
  ProcessTokenInfo t;
  t.UID = static_cast<uid_t>(effective);
  t.LocalSystem = t.UID == 0;
  t.Elevated = IsElevatedUid(t.UID);
  return t;
}

base::Result<std::vector<std::string>> QueryProcessCommandLine(const ProcessHandle& h) {
  if (!h.valid()) return WinError(kErrorInvalidParameter);
  std::string path = ProcPath(h.PID(), "cmdline");
  // A stream buffer would throw when the process ends during the read (ESRCH).
  errno = 0;
  auto got = base::ReadFile(path);
  if (!got.ok()) return ReadError(errno != 0 ? errno : EIO, path);
  const std::string& raw = *got;
  if (!StillSameProcess(h)) return WinError(kErrorAccessDenied);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < raw.size()) args.push_back(raw.substr(start));
  return args;
}

base::Error TerminateProcess(const ProcessHandle& h) {
  if (!h.valid()) return WinError(kErrorInvalidParameter);
  if (Ended(h)) return WinError(kErrorAccessDenied);
  if (PidfdSendSignal(ProcessHandleAccess::fd(h), SIGKILL) != 0) {
    int err = errno;
    if (err == ESRCH) return WinError(kErrorAccessDenied);
    if (err == EPERM) return WinError(kErrorAccessDenied);
    return ErrnoError(err, "pidfd_send_signal");
  }
  return {};
}

base::Result<std::vector<ProcessEntry>> SnapshotProcesses() {
  DIR* d = opendir("/proc");
  if (!d) return ErrnoError(errno, "opendir", "/proc");
  const char* rootEnv = std::getenv("QV_PLATFORM_ROOT");
  std::string ourRoot = rootEnv ? rootEnv : "";
  std::vector<ProcessEntry> out;
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    ProcessEntry entry;
    entry.PID = static_cast<int>(pid);
    if (!OnThisMachine(entry.PID, ourRoot)) continue;
    char buf[PATH_MAX];
    ssize_t n = readlink(ProcPath(entry.PID, "exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string image(buf, static_cast<size_t>(n));
      const std::string deleted = " (deleted)";
      if (image.size() >= 10 && image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
        image.resize(image.size() - deleted.size());
      auto slash = image.rfind('/');
      entry.ExeFile = slash == std::string::npos ? image : image.substr(slash + 1);
    } else {
      // Unreadable image (another user's process, a kernel thread, a zombie): the
      // command name, which the kernel takes from the image's file name.
      auto st = ReadStat(entry.PID);
      if (!st) continue;  // ended meanwhile
      entry.ExeFile = st->Comm;
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return out;
}

bool ProcessEnding(const ProcessHandle& h) {
  if (!h.valid() || Ended(h)) return true;
  constexpr unsigned long kPFExiting = 0x00000004;
  auto st = ReadStat(h.PID());
  if (!st || st->StartTicks != ProcessHandleAccess::startTicks(h)) return true;
  return (st->Flags & kPFExiting) != 0 || st->State == 'Z' || st->State == 'X';
}

bool WaitForProcessEnd(const ProcessHandle& h, const base::Context& ctx) {
  // The callback may still be running on the cancelling thread after RemoveOnDone, so the
  // event descriptor lives as long as either side holds it.
  auto ev = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  uint64_t id = 0;
  if (*ev) {
    id = ctx.OnDone([ev] {
      uint64_t one = 1;
      (void)!::write(ev->get(), &one, sizeof one);
    });
  }
  for (;;) {
    if (Ended(h)) break;
    if (ctx.Done()) break;
    struct pollfd p[2] = {{ProcessHandleAccess::fd(h), POLLIN, 0}, {*ev ? ev->get() : -1, POLLIN, 0}};
    // Without an event descriptor the context is looked at once a second instead.
    int r = ::poll(p, 2, *ev ? -1 : 1000);
    if (r < 0 && errno != EINTR) break;
  }
  ctx.RemoveOnDone(id);
  return Ended(h);
}

bool CurrentProcessElevated() { return IsElevatedUid(geteuid()); }

}  // namespace qv::platform
