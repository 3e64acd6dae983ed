#pragma once
// Moving the running Core to another configured server without restarting it, and the one
// lock that everyone who changes the server list or the server in use holds.
//
// A switch first records the choice as `current` in config.yaml, so that it holds from the
// next Core start whatever happens next, and then asks the Core for a confirmed change: the
// Core arms its dead-man window and switches its transport, the Guardian waits for a healthy
// tunnel and confirms, or undoes the change when the tunnel does not come up. A failed live
// switch is an error tagged with one of four outcomes; SwitchOutcomeCode names it for the
// callers' answers.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/serverswitch.h"
#include "guardian/guardianapi/types.h"

namespace qv::serverswitch {

// The outcome tags a failed live switch carries (compared by identity): the Core client's own.
inline const base::Error& ErrArmFailed = coreapi::ErrSwitchArmFailed;
inline const base::Error& ErrRolledBack = coreapi::ErrSwitchRolledBack;
inline const base::Error& ErrRollbackFailed = coreapi::ErrSwitchRollbackFailed;
inline const base::Error& ErrCommitFailed = coreapi::ErrSwitchCommitFailed;

// What the Core's control client returns for a request that ran out of time, and for a
// rollback that found no armed change (the client's own errors).
inline const base::Error& ErrCoreTimeout = coreapi::ErrCoreDidNotAnswer;
inline const base::Error& ErrNothingToRollBack = coreapi::ErrNothingToRollBack;

// The Core's side of a confirmed server change, as the Guardian needs it.
class CoreSwitch {
 public:
  virtual ~CoreSwitch() = default;
  // Switches the transport and arms the dead-man window. A request that runs out of time
  // fails wrapping ErrCoreTimeout; a change already waiting for confirmation is refused.
  virtual base::Error Arm(const base::Context& ctx, const std::string& link, const std::string& udp) = 0;
  // One look at the Core's status report: whether it says the tunnel is healthy.
  virtual base::Result<bool> TunnelHealthy(const base::Context& ctx) = 0;
  virtual base::Error Commit(const base::Context& ctx) = 0;
  // Restores the state before the change; wraps ErrNothingToRollBack when none is armed.
  virtual base::Error Rollback(const base::Context& ctx) = 0;
};

// The Core's control socket (qv.sock) as a CoreSwitch: POST /v0/server, GET /v0/status,
// POST /v0/commit, POST /v0/rollback through the Core's control client. A Core that cannot
// switch its server answers the arm with 501, which ends the switch as "arm_failed".
class ControlSocketSwitch : public CoreSwitch {
 public:
  explicit ControlSocketSwitch(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  base::Error Arm(const base::Context& ctx, const std::string& link, const std::string& udp) override;
  base::Result<bool> TunnelHealthy(const base::Context& ctx) override;
  base::Error Commit(const base::Context& ctx) override;
  base::Error Rollback(const base::Context& ctx) override;

 private:
  std::string socket_path_;
};

struct LiveSwitchTiming {
  base::Duration Arm = std::chrono::seconds(75);
  base::Duration HealthWindow = std::chrono::seconds(12);
  base::Duration HealthPause = std::chrono::milliseconds(500);
  base::Duration HealthTry = std::chrono::seconds(3);
  base::Duration Commit = std::chrono::seconds(3);
  base::Duration Rollback = std::chrono::seconds(75);
};

// coreapi::SwitchServer against core: arm, wait for health, commit or roll back. Nothing on
// success; otherwise an error whose text is the sentence for the log and which matches its
// outcome tag (and, for an arm that failed, the arm's error). The name is used only in the
// messages.
base::Error LiveServerSwitch(CoreSwitch& core, const std::string& name, const std::string& link,
                             const std::string& udp, const LiveSwitchTiming& timing = {});

// "arm_failed", "rolled_back", "rollback_failed", "commit_failed", else
// "servers_hot_switch_failed".
std::string SwitchOutcomeCode(const base::Error& err);

// The switch a caller hands in: (stored name, link, UDP link) → error.
using SwitchFunc =
    std::function<base::Error(const std::string& name, const std::string& link, const std::string& udp)>;

// The server-switch lock: only ever tried, never waited for. Copies share one lock, so that
// the local API and the LAN API refuse each other.
class SwitchLock {
 public:
  SwitchLock() : mu_(std::make_shared<std::mutex>()) {}
  explicit SwitchLock(std::shared_ptr<std::mutex> mu)
      : mu_(mu ? std::move(mu) : std::make_shared<std::mutex>()) {}
  // Held while the returned lock lives; an unheld lock when another holder has it.
  std::unique_lock<std::mutex> Try() { return std::unique_lock<std::mutex>(*mu_, std::try_to_lock); }
  const std::shared_ptr<std::mutex>& Mutex() const { return mu_; }

 private:
  std::shared_ptr<std::mutex> mu_;
};

struct SwitchAnswer {
  int Status = 200;
  std::optional<guardianapi::ServerSwitchResponse> Body;  // set with 200
  std::string Code;                                       // set otherwise
};

struct SwitchRequest {
  std::string ConfigPath;
  std::string Name;   // as given
  std::string Actor;  // "uid=%d" or "lan_key=..." for the log lines
  SwitchFunc Live;
  // Held around the read and write of config.yaml (not across the live switch).
  std::mutex* ConfigEdit = nullptr;
  std::function<void()> FleetNudge;
  // Tests: runs once `current` has been written, before it is read back.
  std::function<void()> OnSaved;
};

// Records the server as current, then switches the running Core to it. Refusals: 400
// servers_unknown_name (no such server, or no list), 500 servers_read_failed (config.yaml
// cannot be read), 500 servers_write_failed (it cannot be written). Once `current` is
// written, the answer is 200 whatever the live switch gives.
SwitchAnswer SwitchToNamedServer(const SwitchRequest& req);

}  // namespace qv::serverswitch
