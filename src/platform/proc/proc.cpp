#include "platform/proc/proc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "base/syserr.h"
#include "platform/proc/stat.h"

namespace qv::platform {

namespace {

bool StartTime(int pid, uint64_t* out) {
  auto st = ReadStat(pid);
  if (!st) return false;
  *out = st->StartTicks;
  return true;
}

}  // namespace

base::Result<ProcessIdentity> QueryProcess(int pid) {
  if (pid <= 0) return base::Errorf("invalid process id %d", pid);
  ProcessIdentity id;
  id.PID = pid;
  if (!StartTime(pid, &id.StartTime)) return base::Errorf("process %d not found", pid);
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    id.Exe = buf;
    // A replaced executable reads as "<path> (deleted)"; the identity is still the path it ran from.
    const std::string deleted = " (deleted)";
    if (id.Exe.size() > deleted.size() && id.Exe.compare(id.Exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      id.Exe.resize(id.Exe.size() - deleted.size());
  }
  return id;
}

bool ProcessAlive(const ProcessIdentity& id) {
  auto st = ReadStat(id.PID);
  // A zombie has exited; only its exit status is left.
  // Nor is one whose exit has begun alive (PF_EXITING in the flags): its descriptors are
  // being closed, a TUN device's routes going with them, as a terminating process's handles
  // are run down before it is gone.
  constexpr unsigned long kExiting = 0x4;
  return st && st->StartTicks == id.StartTime && st->State != 'Z' && st->State != 'X' &&
         (st->Flags & kExiting) == 0;
}

ProcessIdentity Self() {
  auto r = QueryProcess(getpid());
  return r.ok() ? *r : ProcessIdentity{getpid(), 0, ""};
}

base::Result<PeerCred> PeerOf(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::ErrnoError(errno, "peer credentials");
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

int PeerPid(int fd) {
  auto r = PeerOf(fd);
  return r.ok() ? r->PID : 0;
}

}  // namespace qv::platform
