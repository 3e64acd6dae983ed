#include "platform/proc/proc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/syserr.h"

namespace qv::platform {

namespace {

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold spaces and
// parentheses, so parsing starts after its last ')'.
bool StartTime(int pid, uint64_t* out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // After the name: state is field 3; start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
  }
  *out = std::stoull(field);
  return true;
}

}  // namespace

base::Result<ProcessIdentity> QueryProcess(int pid) {
  if (pid <= 0) return base::Errorf("invalid process id %d", pid);
  ProcessIdentity id;
  id.pid = pid;
  if (!StartTime(pid, &id.start_time)) return base::Errorf("process %d not found", pid);
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    id.exe = buf;
    // A replaced executable reads as "<path> (deleted)"; the identity is still the path it ran from.
    const std::string deleted = " (deleted)";
    if (id.exe.size() > deleted.size() && id.exe.compare(id.exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      id.exe.resize(id.exe.size() - deleted.size());
  }
  return id;
}

bool ProcessAlive(const ProcessIdentity& id) {
  uint64_t st;
  if (!StartTime(id.pid, &st) || st != id.start_time) return false;
  // A zombie has exited; only its exit status is left.
  std::ifstream f("/proc/" + std::to_string(id.pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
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
  return r.ok() ? r->pid : 0;
}

}  // namespace qv::platform
