#pragma once
// Process identity: a process id alone is not an identity, since ids are reused.
// Together with the process's start time (clock ticks since boot, from /proc) it is.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qv::platform {

struct ProcessIdentity {
  int PID = 0;
  uint64_t StartTime = 0;  // clock ticks since boot when the process started
  std::string Exe;          // canonical path of its executable ("" when unreadable)

  bool operator==(const ProcessIdentity& o) const { return PID == o.PID && StartTime == o.StartTime; }
};

base::Result<ProcessIdentity> QueryProcess(int pid);
// True while the process that had this identity is still running (a reused pid does not count,
// nor a process whose exit has begun).
bool ProcessAlive(const ProcessIdentity& id);
ProcessIdentity Self();

// The peer of a connected Unix-domain socket.
struct PeerCred {
  int PID = 0;
  uid_t UID = 0;
  gid_t GID = 0;
};
base::Result<PeerCred> PeerOf(int fd);
// Just the peer's process id (0 when it cannot be known).
int PeerPid(int fd);

}  // namespace qv::platform
