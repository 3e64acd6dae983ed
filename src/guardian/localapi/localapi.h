#pragma once
// The Guardian's local API: the route table under /v1/ that the command line, the tray, the
// panel and the MCP server use. It decides who may do what (from the caller's identity that
// the socket server attaches to each request), answers in one JSON form, runs state changes
// on a budget of their own and lets them drain at shutdown.
//
// Every route tests its method, its caller and whether it is wired (its controller or hook is
// there) in the route's own order, then reads its body:
//   path                    methods    caller         body                       checks
//   /v1/status              GET        anyone         wait, timeout (query)      M
//   /v1/up, /v1/down        POST       owner or root  not read                   M C
//   /v1/migrate             POST       root           strict JSON, 64 KiB        M C W
//   /v1/update              POST       root           strict JSON, 64 KiB        M C, body, W
//   /v1/update-check        GET        owner or root  none                       M C W
//   /v1/recoveries          POST       owner or root  strict JSON, 4 KiB         M C W
//   /v1/recoveries/current  GET        owner or root  none                       M C W
//   /v1/rules, /v1/settings GET, POST  owner or root  lenient JSON, 4 KiB        C W M
//                                      (settings: set_auto_update root only)
//   /v1/fleet               POST       owner or root  lenient JSON, 1 MiB        C M W
//   /v1/servers             GET, POST  owner or root  unknown fields refused     C W M
//   /v1/apps                GET        owner or root                             C W M
//   /v1/apps/sockets        GET        owner or root                             C M
//   /v1/explain             GET        owner or root  target (query)             C M
//   /v1/logs                GET        owner or root  lines (query)              C W M
//   /v1/router/pair         POST       root           strict fields, 1 KiB       M C W
//   /v1/doctor              GET        owner or root                             C W M
// Paths match exactly; anything else is a plain-text 404. A caller that could not be
// identified is refused like a caller without rights (403) everywhere but /v1/status.
//
// Controllers: the Manager meets every interface below; NewLocalAPI takes them as plain
// pointers in Controllers, any of which but `controller` may be null (its routes then
// answer 501).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "diag/doctor/doctor.h"
#include "guardian/appstats/appstats.h"
#include "guardian/guardianapi/types.h"
#include "guardian/guardianapi/wire.h"
#include "guardian/localapi/http.h"

namespace qv::localapi {

// Refusals of the Manager that the failure body names by code; the Manager returns these
// (or wraps them) so that the API can tell them apart.
inline const base::Error ErrStartupRecoveryIncomplete =
    base::NewCoded("recovery_incomplete", "guardian startup recovery incomplete");
inline const base::Error ErrGuardianBusy =
    base::NewCoded("guardian_busy", "guardian is busy with another operation");
// What path recovery answers once shutdown has begun; the recovery route says 503.
inline const base::Error ErrPathRecoveryShuttingDown = base::New("Guardian path recovery is shutting down");

// A failed update: its machine-readable code and, when the Core failed to start, the Core's
// start-failure code.
struct UpdateError : base::ErrorRep {
  std::string Code;
  std::string CoreStartFailure;
  UpdateError(std::string message, std::string code, std::string core_start_failure)
      : ErrorRep(std::move(message)),
        Code(std::move(code)),
        CoreStartFailure(std::move(core_start_failure)) {}
};

struct DownOptions {
  // A stop for an upgrade: the Core stops, but "off" is not recorded and the maintenance
  // hold stays, so the next Guardian turns protection back on by itself.
  bool MaintenanceStop = false;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Error Up(const base::Context& ctx) = 0;
  virtual base::Error Down(const base::Context& ctx, const DownOptions& opts) = 0;
  virtual guardianapi::Status Status() = 0;
};

class MigrationController {
 public:
  virtual ~MigrationController() = default;
  virtual base::Error Migrate(const base::Context& ctx, const guardianapi::ValidMigration& req) = 0;
};

class UpdateController {
 public:
  virtual ~UpdateController() = default;
  virtual base::Result<guardianapi::UpdateResult> Update(const base::Context& ctx,
                                                         const guardianapi::UpdateRequest& req) = 0;
};

class PathRecoveryController {
 public:
  virtual ~PathRecoveryController() = default;
  virtual guardianapi::RecoverySnapshot CurrentPathRecovery() = 0;
  virtual base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& req) = 0;
};

// Offered by a path recovery that knows the network generation apart from the snapshot's.
class PathRecoveryGenerationSource {
 public:
  virtual ~PathRecoveryGenerationSource() = default;
  virtual std::pair<guardianapi::RecoverySnapshot, std::string> CurrentPathRecoveryWithGeneration() = 0;
};

// Offered by a path recovery that can drop a failed recovery a healthy Core has superseded.
class FailedRecoveryRetirer {
 public:
  virtual ~FailedRecoveryRetirer() = default;
  virtual void RetireFailedPathRecovery(const std::string& recovery_id) = 0;
};

struct PublishedIntent {
  std::string Desired;
  std::optional<guardianapi::MaintenanceHoldStatus> Hold;
};

class IntentPublisher {
 public:
  virtual ~IntentPublisher() = default;
  // The intent files as of now; nothing when they cannot be read.
  virtual std::optional<localapi::PublishedIntent> PublishedIntent() = 0;
};

class RecoveryLifecycle {
 public:
  virtual ~RecoveryLifecycle() = default;
  virtual void BeginRecoveryShutdown() = 0;
  virtual base::Error WaitForRecoveries(const base::Context& ctx) = 0;
};

class PathRecoveryLifecycle {
 public:
  virtual ~PathRecoveryLifecycle() = default;
  virtual void BeginPathRecoveryShutdown() = 0;
  virtual base::Error WaitForPathRecoveries(const base::Context& ctx) = 0;
};

// The Core restart after a settings change: "now" (restarted behind the barrier), "deferred"
// (could not be done now) or "next_start" (no Core runs).
class SettingsController {
 public:
  virtual ~SettingsController() = default;
  virtual base::Result<std::string> RestartCoreForSettings(const base::Context& ctx) = 0;
};

// The tunnel watch adds its notices (tunnel_down, last_auto_switch) to the status, and hears
// of the server routes' address moves, switches and renames (called under the server-switch
// lock).
class TunnelWatch {
 public:
  virtual ~TunnelWatch() = default;
  virtual void Attach(guardianapi::Status& s) = 0;
  // A server moved to a new address; the old name and links are the configuration's current
  // server before the change (wasCurrent: the moved server was it). True when the watch now
  // holds a pending move for the running Core.
  virtual bool RememberServerAddressMove(const std::string& /*newName*/, const std::string& /*newLink*/,
                                         const std::string& /*oldName*/, const std::string& /*oldLink*/,
                                         const std::string& /*oldUDP*/, bool /*wasCurrent*/) {
    return false;
  }
  // The answer of a user's switch to a named server.
  virtual void NoteServerAddressSwitch(const std::string& /*name*/, const std::string& /*host*/, bool /*applied*/,
                                       const std::string& /*outcome*/) {}
  // A server was renamed.
  virtual void FollowServerRename(const std::string& /*oldName*/, const std::string& /*newName*/) {}
};

// One log file the logs route tails.
struct LogSource {
  std::string Name;
  std::string Path;
};

// The doctor's facts of the configuration at the path, as the Guardian sees them.
using DoctorFactsFunc =
    std::function<doctor::Facts(const base::Context&, const std::string& configPath, const guardianapi::Status&)>;


struct Controllers {
  localapi::Controller* Controller = nullptr;
  MigrationController* Migration = nullptr;
  UpdateController* Update = nullptr;
  PathRecoveryController* PathRecovery = nullptr;
  PathRecoveryGenerationSource* PathRecoveryGeneration = nullptr;
  FailedRecoveryRetirer* RecoveryRetirer = nullptr;
  IntentPublisher* Intent = nullptr;
  RecoveryLifecycle* Recoveries = nullptr;
  PathRecoveryLifecycle* PathRecoveries = nullptr;
  SettingsController* Settings = nullptr;
};

// Every interface that M meets, filled from one object (decided when compiling).
template <class M>
Controllers ControllersOf(M& m) {
  Controllers c;
  auto pick = [&m](auto*& slot) {
    using I = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
    if constexpr (std::is_base_of_v<I, M>) slot = &m;
  };
  pick(c.Controller);
  pick(c.Migration);
  pick(c.Update);
  pick(c.PathRecovery);
  pick(c.PathRecoveryGeneration);
  pick(c.RecoveryRetirer);
  pick(c.Intent);
  pick(c.Recoveries);
  pick(c.PathRecoveries);
  pick(c.Settings);
  return c;
}

struct LocalAPIOptions {
  // The uid that counts as the owner: kOwnerUID when config.yaml records one, else 0 (then
  // only root passes the owner-or-root routes).
  uint32_t OwnerUID = 0;
  TunnelWatch* Watch = nullptr;
  // The Core answers DNS only inside the TUN (no DNS listener configured).
  bool CoreDNSInsideTUN = false;
  std::function<void()> WakeReconcile;
  std::function<void()> UserToggled;
  std::string GuardianVersion;
  std::function<std::string()> RuntimeVersion;
  bool CoreOutlivesGuardian = false;
  std::function<void()> RestartAfterUpdate;
  // Live Core facts for the status; called with a context of 1 s.
  std::function<base::Result<guardianapi::CoreRuntime>(const base::Context&)> CoreRuntime;
  std::function<base::Result<guardianapi::UpdateAvailability>(const base::Context&)> UpdateCheck;
  // config.yaml; empty switches off rules, settings, servers and fleet.
  std::string ConfigPath;
  // settings.json; C:\ProgramData\qv\state\settings.json when empty.
  std::string SettingsPath;
  // Asks the Core to reload its rules after a change (ReloadCoreRulesAt).
  std::function<base::Error()> ReloadRules;
  // rule-origins.json; empty: rules keep no origin.
  std::string RuleOriginsPath;
  std::function<void()> FleetIssueSoon;
  // The /v1/fleet handler, which makes its own checks; when empty the route says the fleet is
  // not in this build.
  std::function<Response(Request&)> Fleet;
  std::function<base::Result<guardianapi::RouterConsolePair>(const std::string& role)> RouterPair;
  // The Core's control socket; C:\ProgramData\qv\qv.sock when empty.
  std::string CoreSocketPath;
  // The live server switch (name, link, UDP link); the confirmed change over CoreSocketPath
  // when empty.
  std::function<base::Error(const std::string&, const std::string&, const std::string&)> ServerSwitch;
  // The Guardian-wide server-switch lock, shared with the LAN API's server action; a lock of
  // the local API's own when empty.
  std::shared_ptr<std::mutex> ServerSwitchLock;
  // The wall clock (tests move it); the system clock when empty.
  std::function<base::Time()> Now;
  // The lock of every read-modify-write of config.yaml and settings.json, shared with the
  // tunnel watch; a lock of the local API's own when empty.
  std::shared_ptr<std::mutex> ConfigEditLock;
  // The files /v1/logs tails, in order; none: the route is off.
  std::optional<std::vector<LogSource>> LogSources;
  // /v1/doctor's collection; empty: the route is off.
  DoctorFactsFunc DoctorFacts;
  // The Core's socket for explain and apps (CoreSocketPath's default when empty) and the
  // first-seen record of the apps view (seen-apps.json in the state directory when empty).
  std::string AppsSockPath;
  std::string SeenAppsPath;
  // The hourly fan-out of the apps view; none in this edition.
  appstats::FanoutSource* AppFanout = nullptr;
};

// Whether the caller may use an owner-or-root route: identified, and root or the owner
// (the owner uid counts only when it is not 0).
bool AuthorizeOwnerPeer(const Request& r, uint32_t owner_uid);
// The caller's uid and whether it was identified (0, false when there is no identity).
std::pair<uint32_t, bool> PeerUIDFrom(const Request& r);
// "pid=unknown", "pid=%d exe=%q" or "pid=%d exe=unknown", for log lines.
std::string PeerProcessFrom(const Request& r);

// The status long poll's timeout: `timeout` in whole seconds, 25 s when absent or not a
// number, raised to 1 s and lowered to 25 s.
base::Duration ParseWatchTimeout(const Request& r);
// The generation given by `wait`, when it is a decimal unsigned 64-bit number.
std::optional<uint64_t> ParseWatchGeneration(const Request& r);
// Whether a committed update needs a new Guardian process.
bool RestartAfterCommittedUpdate(bool core_outlives_guardian, std::string_view running,
                                 std::string_view installed);

class LocalAPI {
 public:
  LocalAPI(Controllers controllers, LocalAPIOptions options);
  ~LocalAPI();
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  // Answers one request; may block for a long poll (at most 25 s) or a state change (60 s).
  Response Serve(Request& r);

  // Shutdown, in the daemon's order: recoveries stop starting, then mutations stop being
  // admitted and waiting long polls answer at once; then the server stops; then these wait.
  void BeginRecoveryShutdown();
  void BeginShutdown();
  base::Error WaitForMutations(const base::Context& ctx);
  base::Error WaitForRecoveries(const base::Context& ctx);

  // The live switch to a configured server for another caller of it (the LAN API's server
  // action), who holds the server-switch lock: the status and the JSON answer, as
  // POST /v1/servers would give them. actor ends the request's log line ("lan_key=...").
  std::pair<int, std::string> SwitchServer(const std::string& name, const std::string& actor);

  // The status every client sees (also what the doctor reads).
  guardianapi::Status ObservableStatus();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::localapi
