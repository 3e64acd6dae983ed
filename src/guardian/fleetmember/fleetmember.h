#pragma once
// A member device's side of the fleet in the Guardian: joining with an enrollment code,
// leaving, applying the manifests the administrator issues, and the worker that pulls them.
//
// Nothing here talks to the Core or the stores directly: every outside step is a hook of
// Deps, so that tests drive the same code with substitutes. config.yaml is changed only
// through the configuration editor (ApplyFleetServers, ReplaceServerLink), member.json only
// through SaveFleetSecret (or Deps::Save).
//
// Locks, in the order they are taken: the member apply lock (fleetstate::MemberApplyLock),
// then the Guardian's server-switch lock (only ever tried), then the config.yaml edit lock
// around each write of the file. Join and leave only try the member apply lock; the apply
// waits for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "core/setup/servers.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/http.h"
#include "guardian/servermove/servermove.h"
#include "model/config/config.h"

namespace qv::fleetmember {

using CurrentPair = servermove::CurrentPair;

// The outside steps of join, leave and apply; each may be empty.
struct Deps {
  // Asks the running Core to reload its rules; fails when no Core answers.
  std::function<base::Error()> Reload;
  // Switches the running Core to a server with a confirmed change; the error carries the
  // outcome (serverswitch::SwitchOutcomeCode).
  std::function<base::Error(const std::string& name, const std::string& link, const std::string& udp)>
      SwitchTo;
  // Deletes one blob on the current server's store through the tunnel (the leave's status).
  std::function<base::Error(const base::Context&, const std::string& id)> EraseStatus;
  // Restarts the Core after a change of the global mode: "now", "deferred" or "next_start".
  std::function<base::Result<std::string>(const base::Context&)> Restart;
  // Writes member.json; SaveFleetSecret when empty.
  std::function<base::Error(const std::string& path, const fleetstate::MemberState&)> Save;
  // The running Core's transport digest, when it tells one.
  std::function<std::pair<std::string, bool>(const base::Context&)> Running;
  // The current server (not the local network) is why the tunnel is down.
  std::function<bool()> CurrentDown;
  // The current server is down and the Core runs exactly this pair.
  std::function<bool(const base::Context&, const CurrentPair&)> RetryMoveDown;
  // The Guardian-wide server-switch lock and the config.yaml edit lock; own ones when empty.
  std::shared_ptr<std::mutex> SwitchLock;
  std::shared_ptr<std::mutex> ConfigEdit;
};

// ---- helpers shared by join and apply ----

struct Adoption {
  std::vector<setup::AdoptedServer> Servers;
  std::vector<std::string> IDs;  // the fleet server id of each, in the same order
};
// The manifest's servers, default first, with links carrying the credential.
base::Result<Adoption> MemberAdoption(const fleet::Credential& cred, const fleet::Manifest& m);
// Fleet server id -> config.yaml name: the first entry whose link equals the adopted link.
base::Result<std::map<std::string, std::string>> AdoptedNames(const std::string& configPath,
                                                              const Adoption& a);
// The configuration's `global`; none when config.yaml cannot be read or parsed.
std::optional<bool> ConfigGlobal(const std::string& configPath);
// Whether the running Core serves this pair's server (by transport digest, else by host).
bool MatchesRuntime(const CurrentPair& p, const coreapi::RuntimeState& rt, bool known);
// The entry to put the previous link back into after a failed switch.
std::optional<std::string> RevertTarget(const std::string& configPath, const CurrentPair& prev,
                                        const CurrentPair& target);
// Switches to target; on failure puts prev's links back into the target's entry when they
// differ. The outcome code, empty on success.
std::string MemberSwitchTo(const std::string& configPath, const CurrentPair& prev, const CurrentPair& target,
                           const Deps& d);

// ---- join and leave: the answers of POST /v1/fleet ----

localapi::Response Join(const std::string& configPath, const Deps& d, const guardianapi::FleetRequest& req);
localapi::Response Leave(const std::string& configPath, const Deps& d);

// ---- applying a manifest ----

struct ApplyResult {
  std::string Code;  // empty: applied (or revoked)
  bool Transient = false;
  bool Revoked = false;
  bool operator==(const ApplyResult&) const = default;
};

struct ApplyPlan {
  std::vector<setup::AdoptedServer> Adopted;
  std::vector<std::string> IDs;
  std::string SwitchTarget;
  bool CurrentRemoved = false;
  fleet::Rules Rules;
  bool GlobalChanged = false;
  std::vector<std::string> Removed;
};

base::Result<ApplyPlan> PlanApply(const config::Config& cfg, const fleetstate::MemberState& st,
                                  const fleet::Manifest& m);
// SHA-256 of the manifest's JSON with issued_at 0, as 64 hex characters.
std::string AddressMoveManifestDigest(const fleet::Manifest& m);
// The one entry point: verifies, decides by version, applies or revokes, records.
ApplyResult ApplyFleetBlob(const base::Context& ctx, const std::string& configPath, const std::string& blob,
                           const Deps& d);

// ---- the puller ----

// ErrWorkerNotRunning: "the fleet worker is not running".
extern const base::Error ErrWorkerNotRunning;

// The member's manifest from the current server's store through the tunnel, the relay for
// any other server while the current one is down, the apply, and the device status after.
// Run and everything it calls belong to one task; PullNow may be called from any.
class Puller {
 public:
  Puller();
  ~Puller();
  std::string ConfigPath;
  std::function<bool()> Protected;
  // One blob from the current server's store (fleetblob::ErrNoManifest when none is stored).
  std::function<base::Result<std::string>(const base::Context&, const std::string& id)> Fetch;
  Deps Apply;
  std::function<base::Time()> Now;
  base::Duration Poll = std::chrono::seconds(15);
  std::function<std::optional<guardianapi::TunnelDown>()> TunnelDown;
  std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&, const coreapi::BlobViaRequest&)>
      BlobVia;
  // The device status after a pull (empty: none is written).
  std::function<void(const base::Context&)> Status;

  // The worker loop until ctx ends.
  void Run(const base::Context& ctx);
  // Asks the worker to pull at once and waits for it (always no error once it answered).
  base::Error PullNow(const base::Context& ctx);

  // The steps, for tests: Start sets the first pull 60 s ahead; SafeStep is one tick.
  void Start();
  void SafeStep(const base::Context& ctx);
  void TakePullNow();
  base::Time Next() const { return next_; }
  int Failures() const { return failures_; }

 private:
  void step(const base::Context& ctx);
  void failed();
  void settled(const std::string& code);
  void fallback(const base::Context& ctx, const guardianapi::TunnelDown& down,
                const fleetstate::MemberState& st);
  base::Time now() const;

  struct Queue;
  std::shared_ptr<Queue> queue_;
  base::Time notBefore_{}, next_{};
  int failures_ = 0;
  bool wasProtected_ = false;
  std::string lastCode_;
  std::string fallbackSegment_;
  std::optional<std::map<std::string, base::Time>> fallbackAt_;
};

// The puller as every Guardian runs it: the tunnel and the relay over the Core's control
// socket, the live switch, the rule reload; restart and tunnelDown as given.
std::shared_ptr<Puller> NewLivePuller(const std::string& configPath, std::function<bool()> protectedFn,
                                      std::function<base::Result<std::string>(const base::Context&)> restart,
                                      std::function<std::optional<guardianapi::TunnelDown>()> tunnelDown,
                                      std::shared_ptr<std::mutex> switchLock,
                                      std::shared_ptr<std::mutex> configEdit);

}  // namespace qv::fleetmember
