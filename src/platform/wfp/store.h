#pragma once
// The engine's shared state: one file under the platform root, replaced atomically,
// and the lock file whose exclusive flock is the engine's transaction lock.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/wfp/wfp.h"

namespace qv::platform::wfp::store {

// A dynamic session that owns objects: gone when its process is gone.
struct SessionRec {
  GUID key;
  int pid = 0;
  uint64_t startTime = 0;
};

struct ProviderRec {
  Provider provider;
  GUID owner;  // the dynamic session that added it; zero for none
};

struct SubLayerRec {
  SubLayer sublayer;
  GUID owner;
};

struct FilterRec {
  Filter filter;
  GUID owner;
};

struct State {
  uint64_t nextFilterId = 1;
  std::map<GUID, SessionRec> sessions;
  std::map<GUID, ProviderRec> providers;
  std::map<GUID, SubLayerRec> sublayers;
  std::map<GUID, FilterRec> filters;  // by filter key
};

// The committed state (shared, never modified; empty when no file exists yet).
// Reads take no lock: every write replaces the file whole.
base::Result<std::shared_ptr<const State>> Load();

// Replaces the committed state. Call only while holding the engine lock.
base::Error Save(const State& state);

// The sessions of `state` whose owner process has ended, or that this process
// closed. `open_here` says whether a session key is open in this process.
std::set<GUID> DeadSessions(const State& state, bool (*open_here)(const GUID&));

// Removes dead sessions and everything they own, and filters left without their
// sublayer. True when something was removed.
bool Prune(State& state, const std::set<GUID>& dead);

// The engine's transaction lock: an exclusive flock on the lock file.
class EngineLock {
 public:
  EngineLock() = default;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  EngineLock(EngineLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  EngineLock& operator=(EngineLock&& o) noexcept;
  ~EngineLock() { Release(); }

  // Waits up to wait_ms. Returns 0, FWP_E_TIMEOUT or ERROR_WRITE_FAULT.
  uint32_t Acquire(uint32_t wait_ms);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qv::platform::wfp::store
