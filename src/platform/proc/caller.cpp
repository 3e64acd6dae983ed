#include "platform/proc/caller.h"

#include <climits>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/proc/process.h"
#include "platform/proc/stat.h"
#include "platform/syserr/syserr.h"

namespace qv::platform {

namespace {

std::string ProcPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The program's path, as QueryFullProcessImageName gives it; "" when unreadable.
std::string ExeOf(int pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string image(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (image.size() > deleted.size() &&
      image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
    image.resize(image.size() - deleted.size());
  return image;
}

struct Users {
  bool read = false;
  unsigned long uid = 0, gid = 0;  // effective
};

Users EffectiveUsers(int pid) {
  Users u;
  std::ifstream f(ProcPath(pid, "status"));
  std::string line;
  bool gotUid = false, gotGid = false;
  while (f && std::getline(f, line) && !(gotUid && gotGid)) {
    unsigned long real = 0, eff = 0;
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      gotUid = static_cast<bool>(in >> real >> eff);
      u.uid = eff;
    } else if (line.rfind("Gid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      gotGid = static_cast<bool>(in >> real >> eff);
      u.gid = eff;
    }
  }
  u.read = gotUid && gotGid;
  return u;
}

}  // namespace

ConnectedCaller ConnectedCaller::Capture(int fd) {
  ConnectedCaller c;
  auto cred = PeerOf(fd);
  if (!cred.ok()) return c;
  c.known_ = true;
  c.cred_ = *cred;
  if (c.cred_.PID <= 0) return c;  // a peer of another pid namespace: no process to name
  auto h = OpenProcess(c.cred_.PID);
  if (!h.ok()) {
    // Gone before it was accepted: whatever holds the connection now is not the process
    // that made it.
    if (WinCodeOf(h.error()) == kErrorInvalidParameter) c.changedAtAccept_ = true;
    return c;
  }
  c.handle_ = std::make_shared<ProcessHandle>(std::move(*h));
  auto st = ReadStat(c.cred_.PID);
  Users users = EffectiveUsers(c.cred_.PID);
  c.exe_ = ExeOf(c.cred_.PID);
  if (ProcessEnding(*c.handle_)) {
    c.changedAtAccept_ = true;
    return c;
  }
  if (st) {
    c.startTicks_ = st->StartTicks;
    c.startCode_ = st->StartCode;
    c.startStack_ = st->StartStack;
  }
  // A process that no longer runs as the user it connected as has changed since (a
  // set-user-id program), or its id went to another process before the accept.
  if (users.read && (users.uid != c.cred_.UID || users.gid != c.cred_.GID)) c.changedAtAccept_ = true;
  return c;
}

bool ConnectedCaller::SameProcess() const {
  if (!known_) return false;
  if (changedAtAccept_) return false;
  if (!handle_) return true;
  if (ProcessEnding(*handle_)) return false;
  const int pid = cred_.PID;
  auto st = ReadStat(pid);
  Users users = EffectiveUsers(pid);
  std::string exe = ExeOf(pid);
  // Read again after the reads: they belong to the handle's process only while it runs.
  if (ProcessEnding(*handle_)) return false;
  if (users.read && (users.uid != cred_.UID || users.gid != cred_.GID)) return false;
  if (!exe.empty() && !exe_.empty() && exe != exe_) return false;
  if (st && (st->StartCode != startCode_ || st->StartStack != startStack_)) return false;
  return true;
}

}  // namespace qv::platform
