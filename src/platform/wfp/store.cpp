/*
 * Loads, replaces and cleans the engine state that processes share through one file, and
 * implements the lock that orders its writers. A change takes an EngineLock, calls Load, edits a
 * copy of the snapshot (Prune drops what DeadSessions finds) and hands it to Save. Load and Save
 * share an in-process cache, guarded by cache_mu and keyed by path and write id, so an unchanged
 * file need not be decoded again.
 */
#include "platform/wfp/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "platform/enforce/enforce.h"
#include "platform/wfp/codec.h"
#include "platform/paths/paths.h"
#include "platform/proc/proc.h"

namespace qv::platform::wfp::store {

namespace {

constexpr uint32_t ERROR_INVALID_DATA = 13;

std::string Dir() {
  return FacilityDir("wfp");
}
std::string StatePath() {
  return Dir() + "/engine.state";
}
std::string LockPath() {
  return Dir() + "/engine.lock";
}

// Xors the 8 bytes of Data4 with Data1 in the upper half and Data2 in the lowest 16 bits. Data3 is
// left out because it carries the fixed version digit.
uint64_t RandomWriteId() {
  GUID g;
  UuidCreate(&g);
  uint64_t v;
  std::memcpy(&v, g.Data4.data(), 8);
  return v ^ (uint64_t(g.Data1) << 32) ^ g.Data2;
}

// The last state this process read or wrote, known by the random id each write stamps
// into the file's header: a reused inode number cannot pass for an unchanged file.
std::mutex cache_mu;
std::string cache_path;
uint64_t cache_id = 0;
std::shared_ptr<const State> cache_state;

void Remember(const std::string& path, uint64_t id, std::shared_ptr<const State> st) {
  std::lock_guard lk(cache_mu);
  cache_path = path;
  cache_id = id;
  cache_state = std::move(st);
}

bool ReadAll(int fd, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // One size is enough: a writer renames a new file into place, so this descriptor keeps the old
  // contents.
  out->resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  while (off < out->size()) {
    ssize_t n = pread(fd, out->data() + off, out->size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave, which counts as a failure like a read
    // error.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<const State>> Load() {
  const std::string path = StatePath();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a valid empty state whose first filter id is 1; other open failures are
    // reported as invalid data.
    if (errno == ENOENT) return std::shared_ptr<const State>(std::make_shared<State>());
    return CodeError(ERROR_INVALID_DATA);
  }
  char head[kHeaderSize];
  ssize_t n = pread(fd, head, sizeof head, 0);
  auto headId = n == static_cast<ssize_t>(sizeof head) ? HeaderWriteId({head, sizeof head}) : std::nullopt;
  if (!headId) {
    close(fd);
    return CodeError(ERROR_INVALID_DATA);
  }
  const uint64_t id = *headId;
  {
    std::lock_guard lk(cache_mu);
    // The path is part of the key, so a process whose platform root changes does not get the state
    // of the former root.
    if (cache_state && cache_path == path && cache_id == id) {
      close(fd);
      return cache_state;
    }
  }
  std::string data;
  bool read_ok = ReadAll(fd, &data);
  close(fd);
  auto st = std::make_shared<State>();
  if (!read_ok || !Decode(data, st.get())) return CodeError(ERROR_INVALID_DATA);
  std::shared_ptr<const State> shared = st;
  Remember(path, id, shared);
  return shared;
}

base::Error Save(const State& state) {
  // In the enforcing mode no filter is stored unless the kernel hands new flows to the
  // filter daemon, which answers from what is stored.
  if (enforce::Enabled()) {
    if (auto err = enforce::EnsureFilterHook()) {
      base::Logf("wfp: %s", err.Message());
      return CodeError(ERROR_WRITE_FAULT);
    }
  }
  const std::string path = StatePath();
  const uint64_t id = RandomWriteId();
  std::string data = Encode(state, id);
  // Durability across a machine crash is not part of this engine (the real one drops
  // non-persistent objects at boot too); the rename alone makes the change atomic.
  if (base::WriteFileAtomic(path, data, {.Mode = 0644, .Sync = false})) return CodeError(ERROR_WRITE_FAULT);
  // Runs only after the write succeeded, so a failed save leaves the cache on the last good state.
  // The copy lets the caller go on editing its own State.
  Remember(path, id, std::make_shared<const State>(state));
  return {};
}

std::set<GUID> DeadSessions(const State& state, bool (*open_here)(const GUID&)) {
  std::set<GUID> dead;
  const int self = getpid();
  for (const auto& [key, rec] : state.sessions) {
    // This process is plainly alive, so for its own pid only the open-session check can tell that
    // a session is closed. For other pids the start time tells the owner from a later process with
    // the same number.
    bool alive = rec.pid == self ? open_here(key) : ProcessAlive(ProcessIdentity{rec.pid, rec.startTime, ""});
    if (!alive) dead.insert(key);
  }
  return dead;
}

bool Prune(State& state, const std::set<GUID>& dead) {
  bool changed = false;
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    if (dead.count(it->first)) {
      it = state.sessions.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // A zero owner marks an object of an ordinary session, which no dead session can take along.
  auto owned_by_dead = [&](const GUID& owner) { return !owner.IsZero() && dead.count(owner) > 0; };
  for (auto it = state.filters.begin(); it != state.filters.end();) {
    const auto& f = it->second;
    // Catches a filter whose own owner lives or is zero but whose sublayer belongs to a dead
    // session. This loop must run before the sublayers are erased, because it looks up the
    // sublayer's owner there.
    bool orphan = !f.filter.subLayerKey.IsZero() && f.filter.subLayerKey != FWPM_SUBLAYER_UNIVERSAL &&
                  owned_by_dead(state.sublayers.count(f.filter.subLayerKey)
                                    ? state.sublayers.at(f.filter.subLayerKey).owner
                                    : GUID{});
    if (owned_by_dead(f.owner) || orphan) {
      it = state.filters.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto it = state.sublayers.begin(); it != state.sublayers.end();) {
    if (owned_by_dead(it->second.owner)) {
      it = state.sublayers.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto it = state.providers.begin(); it != state.providers.end();) {
    if (owned_by_dead(it->second.owner)) {
      it = state.providers.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

EngineLock& EngineLock::operator=(EngineLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

uint32_t EngineLock::Acquire(uint32_t wait_ms) {
  // Without this, a second Acquire on a held lock would open another description and wait for
  // itself until the timeout.
  Release();
  // Each acquisition opens its own description of the lock file, so two sessions of
  // one process exclude each other exactly as two processes do.
  int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_WRITE_FAULT;
  if (wait_ms == INFINITE || wait_ms > MaxTransactionWaitMSec) wait_ms = MaxTransactionWaitMSec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // The lock is tried before the deadline is checked, so wait_ms 0 still makes one attempt.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return ERROR_SUCCESS;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return ERROR_WRITE_FAULT;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close(fd);
      return FWP_E_TIMEOUT;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pause doubles from 50 microseconds: 100, 200 and so on to 3200, then stays at 5000. The
    // sleep above is cut to the time left, so a long pause does not stretch the wait.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void EngineLock::Release() {
  if (fd_ >= 0) {
    // A forked child shares the open file description, so closing alone would leave the lock held
    // while the child keeps its copy.
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace qv::platform::wfp::store
