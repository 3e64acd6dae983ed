#pragma once
// The caller at the other end of an accepted Unix-domain connection, fixed when it connected.
//
// A Windows token cannot change its user once its process has started, so neither can a
// caller here: its user and group are the ones the kernel recorded at connect, never what
// the process runs as later (a set-user-id program it execs, or another process that has
// taken its id). The process that connected is captured at accept through a handle that
// keeps naming it, with the program it was running; SameProcess tells when that process has
// since ended or started another program, so a reused or re-exec'd id is never taken for it.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/proc/proc.h"
#include "platform/proc/token.h"

namespace qv::platform {

class ProcessHandle;

class ConnectedCaller {
 public:
  ConnectedCaller() = default;
  // Reads the connection's credentials and the connecting process. Nothing is known when the
  // socket gives no credentials.
  static ConnectedCaller Capture(int fd);

  bool Known() const { return known_; }
  uid_t UID() const { return cred_.UID; }
  gid_t GID() const { return cred_.GID; }
  int PID() const { return cred_.PID; }
  // The connecting process's program and start time (clock ticks since boot), read at
  // accept; "" and 0 when they could not be read.
  const std::string& Exe() const { return exe_; }
  uint64_t StartTicks() const { return startTicks_; }
  // The token of the user recorded at connect.
  AccessToken Token() const { return TokenForUid(cred_.UID); }

  // False once the connecting process is seen to have ended, to run as another user than
  // the one it connected as, or to run another program than at accept. What cannot be read
  // (a process of no pid namespace of ours, descriptors run out) is not counted as a change:
  // the credentials stay the kernel's record either way. A program the process started
  // before the accept, as the same user, is not told apart: the user is the one that connected.
  bool SameProcess() const;

 private:
  bool known_ = false;
  bool changedAtAccept_ = false;  // already another process, user or program when accepted
  PeerCred cred_;
  std::shared_ptr<ProcessHandle> handle_;
  std::string exe_;
  uint64_t startTicks_ = 0;
  uint64_t startCode_ = 0;
  uint64_t startStack_ = 0;
};

}  // namespace qv::platform
