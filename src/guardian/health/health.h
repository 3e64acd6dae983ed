#pragma once
// The health gate: when is a Core that the Guardian just started, or is about to adopt, fit
// to protect the host. It polls the Core's runtime state, checks every fact protection
// rests on, then proves the transport with one CONNECT through the Core's loopback SOCKS5
// port, until everything passes or the budget (20 s) ends. It changes nothing and logs
// nothing. A failure carries the last real failure, never a bare deadline, and hands back
// the last state fetched (the failed-start barrier takes its server bypass from it).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/coreapi/coreapi.h"
#include "guardian/timing/clock.h"

namespace qv::health {

using coreapi::RuntimeState;

struct HealthTarget {
  std::string Version;
  int PID = 0;
  base::Duration Timeout{0};  // <= 0: 20 s
  bool AnyVersion = false;
};

struct WaitResult {
  RuntimeState State;  // the state that passed, or the last one fetched
  base::Error Err;
};

class HealthGate {
 public:
  virtual ~HealthGate() = default;
  virtual WaitResult Wait(const base::Context& ctx, const HealthTarget& target) = 0;
};

class HealthChecker : public HealthGate {
 public:
  std::string SockPath;            // empty: C:\ProgramData\qv\qv.sock
  base::Duration PollInterval{0};  // <= 0: 100 ms
  std::string ProbeAddr;           // empty: 1.1.1.1:443
  bool DNSInsideTUN = false;
  std::function<base::Result<RuntimeState>(const base::Context&, const std::string&)> FetchRuntime;
  std::function<base::Error(const base::Context&, const std::string& socks, const std::string& probe)> Probe;
  std::shared_ptr<timing::Clock> Clock;
  // The folder whose volume the Core writes to (its state, logs and transport files);
  // empty: C:\ProgramData\qv. A timed-out wait on a full volume says so.
  std::string DataDir;
  // Bytes free to unprivileged writers on DataDir's volume; nothing when it cannot be told.
  // The volume's own figure when absent.
  std::function<std::optional<uint64_t>(const std::string&)> FreeBytes;

  WaitResult Wait(const base::Context& ctx, const HealthTarget& target) override;
};

}  // namespace qv::health
