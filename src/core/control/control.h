#pragma once
// The Core's control server on qv.sock: HTTP/1.1 with JSON answers over a Unix-domain
// socket, the /v0 routes, who is calling, and the status reporter with its samplers.
//
// Callers are told apart by the process at the other end of the connection (its pid from
// the socket's peer credentials, then that process's access token), never by anything
// the request says. Three gates stand before the routes: none, "owner or root" and
// "root"; a wrong method is refused before anyone is identified. The owner is the
// configured owner_uid compared with the caller's own uid; a caller that cannot be
// identified (its process has already gone, say) passes no gate, and the catch-all ids
// 65533 and 65534 are never an owner.
//
// Every answer is one JSON document and a line end, with Content-Type application/json;
// an unknown path gets a plain-text 404.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "core/stats/stats.h"
#include "core/status/status.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::config {
struct Config;
}
namespace qv::route {
struct Meta;
}
namespace qv::dialer {
struct Outcome;
}
namespace qv::netconn {
class ContextDialer;
}
namespace qv::apptraffic {
class AppTraffic;
}

namespace qv::platform {
class ConnectedCaller;
}  // namespace qv::platform

namespace qv::control {

// The engine's refusals, compared by identity; the routes answer them with texts of their
// own ("nothing to commit", "there is already a change waiting to be confirmed").
// Commit and rollback with nothing armed.
extern const base::Error ErrNotArmed;
// Arm while a change already waits to be confirmed.
extern const base::Error ErrAlreadyArmed;

// The confirmed-change engine behind commit and rollback. State is "idle", "armed",
// "committed" or "reverted".
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Error Arm(std::function<base::Error()> apply, std::function<base::Error()> undo) = 0;
  virtual base::Error Commit() = 0;
  virtual base::Error Rollback() = 0;
  virtual std::string State() const = 0;
};

// An engine that has never armed anything: "idle", Commit and Rollback give ErrNotArmed.
// Arm refuses ("confirmed changes unavailable: this Core has no mutation engine"): a Core
// built without an engine changes nothing under a confirmation window.
std::shared_ptr<Engine> NewIdleEngine();

// A live change prepared by the mutator: what applies it and what undoes it.
struct Change {
  std::function<base::Error()> Apply;
  std::function<base::Error()> Undo;
};

// Two changes as one, first applied first. A failed second apply undoes the first at once
// ("%w (rolling the previous step back failed too: %v)" when that undo fails as well); the
// undo runs the second's undo, then the first's, whose undo never runs twice. So when the
// composed apply fails, the engine's rollback does not repeat the first's undo.
Change ComposeMutations(Change first, Change second);

// The live-change preparer behind reconnect, rehijack, server and transport.
class Mutator {
 public:
  virtual ~Mutator() = default;
  virtual base::Error Reconnect(const base::Context& ctx) = 0;
  virtual base::Result<Change> Rehijack(const base::Context& ctx) = 0;
  virtual base::Result<Change> SetServer(const base::Context& ctx, const std::string& link,
                                         const std::string& udpLink) = 0;
  virtual base::Result<Change> SetTransport(const base::Context& ctx, const std::string& link) = 0;
};

// Network path recovery as the Core runs it; the route answers 501 without one.
class PathRecovery {
 public:
  virtual ~PathRecovery() = default;
  // One recovery inside the request: its final snapshot, and its error when it failed.
  virtual std::pair<coreapi::PathRecoverySnapshot, base::Error> Recover(const base::Context& ctx,
                                                                        const std::string& reason,
                                                                        const std::string& generation) = 0;
  // The latest snapshot ("idle" before the first recovery), without waiting.
  virtual coreapi::PathRecoverySnapshot Current() const = 0;
};

// A failed relay step as it is answered: the HTTP status and the code.
struct BlobViaFailure {
  int Status = 0;
  std::string Code;
};

// The relay of /v0/blob-via: a temporary transport to another server and that server's
// blob store reached through it. The route validates, takes the busy lock, runs the bypass
// step under the control lock and then Do outside it.
class BlobViaRelay {
 public:
  virtual ~BlobViaRelay() = default;
  // The one-relay-at-a-time lock, taken without waiting; false when a relay holds it.
  virtual bool TryBusy() = 0;
  virtual void ReleaseBusy() = 0;
  // The Core's run context: a relay's work ends with it.
  virtual base::Context Base() const = 0;
  // The links of the running transports: the main one, then the UDP one when there is one.
  virtual std::vector<std::string> CurrentLinks() const = 0;
  // The relay itself, after the bypass step; the answer or the failure to answer.
  virtual std::variant<coreapi::BlobViaResponse, BlobViaFailure> Do(const base::Context& ctx,
                                                                    const coreapi::BlobViaRequest& req) = 0;
};

// The current transport's label, the labels of all configured transports (only when
// there are two or more) and the UDP transport's label.
struct TransportLabels {
  std::string Current;
  std::vector<std::string> All;
  std::string UDP;
};

// What the server-bypass refollow did: not attempted (no refresher, or a change is armed),
// checked (nothing moved, or a step failed: Err says which) or switched (the bypass routes
// were re-installed and a transport rebuild was asked for; Err when the rebuild failed).
enum class RefollowOutcome : int { kNotAttempted = 0, kChecked = 1, kSwitched = 2 };
struct RefollowResult {
  RefollowOutcome Outcome = RefollowOutcome::kNotAttempted;
  base::Error Err;
};

// The repair operations the upkeep workers call. Each runs under the control lock, which
// the hooks below take around the repair; only RefollowServerBypass takes Options.Lock
// itself, since it lets go of it before it rebuilds the transport.
struct Hooks {
  std::function<RefollowResult(const base::Context&, const std::vector<std::string>& links)>
      RefollowServerBypass;
  std::function<base::Error(const base::Context&)> ReassertRoutes;
  std::function<base::Error(const base::Context&, std::function<bool()> ready)> ReinstallRoutesIfNotReady;
  std::function<base::Error(const base::Context&, const std::vector<std::string>& links)>
      RefreshRouterServerList;
};

// The repairs themselves, supplied by whoever owns the routes; a missing one answers
// "<repair> unavailable: not wired in this Core".
using Repairs = Hooks;

struct Options {
  std::string SocketPath;                     // empty: C:\ProgramData\qv\qv.sock
  std::shared_ptr<stats::Counters> Counters;  // may be absent: zero counters
  std::function<tunnel::Stats()> TunnelStats;
  std::function<std::string()> SocksAddr;
  std::string Server;   // the configured server host
  std::string Mode;     // "split", "global", "router" or "router-global"
  std::string UDPMode;  // the configuration's udp.mode
  std::function<TransportLabels()> TransportInfo;
  std::function<status::RuntimeState()> Runtime;
  std::vector<std::string> UserBypass;
  std::shared_ptr<control::Engine> Engine;  // absent: an idle engine that arms nothing
  // The control lock, shared with whoever else must not interleave with a confirmed change
  // (the engine's deadline revert); absent: one of the server's own.
  std::shared_ptr<std::mutex> Lock;
  std::shared_ptr<control::Mutator> Mutator;  // absent: live changes answer 501
  std::function<base::Error()> Reload;        // absent: 501 "reload is not available"
  std::function<base::Result<bool>(const base::Context&, const std::vector<std::string>& links)>
      RefreshBypass;
  std::function<void()> Shutdown;  // absent: 501 "cooperative shutdown unavailable"
  uint32_t OwnerUID = 0;
  std::vector<status::Warning> ConfigWarnings;
  // Required: the rule-history snapshot (absent until the first history write).
  std::function<std::optional<status::RuleHistorySnapshot>()> RuleHistory;
  // The network guard's current warnings; may be absent.
  std::function<std::vector<status::Warning>()> NetworkWarnings;
  // The stopped-workers warning when a worker has stopped; may be absent.
  std::function<std::optional<status::Warning>()> StoppedWorkers;
  Repairs Repair;
  // How a connection to meta would go now, with no side effect; absent: 501 "explain unavailable".
  std::function<dialer::Outcome(const route::Meta&)> Explain;
  // The per-app traffic buffer behind /v0/apps; absent: 501 "app attribution unavailable".
  std::shared_ptr<apptraffic::AppTraffic> AppTraffic;
  // The direct dialer the probe uses, outside the tunnel; absent: 501 "probe unavailable".
  std::shared_ptr<netconn::ContextDialer> ProbeDialer;
  // Network path recovery; absent (this platform): both methods answer 501.
  std::shared_ptr<control::PathRecovery> PathRecovery;
  // The blob-via relay; absent: 501 blob_via_unavailable.
  std::shared_ptr<control::BlobViaRelay> BlobVia;
  // Called once with the hooks after the socket listens and before any request is served.
  std::function<void(const Hooks&)> OnControlReady;

  // Sampler periods and the wall clock (tests shorten and replace them).
  base::Duration ThroughputEvery = std::chrono::seconds(1);
  base::Duration DeliveryEvery = std::chrono::seconds(60);
  // Replaces the delivery sampler's wait for its next tick when set: false ends the sampler.
  std::function<bool(const base::Context&)> DeliveryTick;
  std::function<base::Time()> Now;
};

class Server {
 public:
  // Prepares the socket's directory, replaces whatever file sits at the socket path
  // without dialling it, listens (mode 0666, local users may connect), starts the samplers,
  // calls OnControlReady and serves until Close or the end of ctx. Errors:
  // "preparing the control socket directory: %w" or the listener's own.
  static base::Result<std::unique_ptr<Server>> Serve(const base::Context& ctx, Options opts);
  ~Server();
  // Closes the listener and every connection and waits for the server's threads. Safe twice.
  void Close();
  const std::string& SocketPath() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The delivery monitor: whether proxied connections succeed, judged per window of at
// least 20 attempts. Only its sampler writes it.
class DeliveryMonitor {
 public:
  // The first call sets the base; a later call with judge on judges the window since the
  // base and starts the next; a later call with judge off changes nothing.
  void Observe(int64_t proxy, int64_t proxyFailed, bool judge);
  std::optional<status::Warning> Warning() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  status::DeliveryVerdict verdict_ = status::DeliveryVerdict::kNotJudged;
  int64_t attempts_ = 0, failures_ = 0, baseProxy_ = 0, baseFailed_ = 0;
  bool started_ = false;
};

// The caller of a connection: the user it connected as, whether that user is root
// (LocalSystem or an elevated token); unknown when the socket gave no credentials, or once
// the process that connected has ended or started another program.
struct Caller {
  bool Known = false;
  bool Root = false;
  uint32_t UID = 0;
};
Caller IdentifyCaller(const platform::ConnectedCaller& peer);
// The owner-or-root rule, for the routes that take it.
bool OwnerOrRoot(const Caller& c, uint32_t ownerUID);

// One "risky_direct_rule" warning per direct rule that names a public subdomain platform,
// in rule order; none without a configuration.
std::vector<status::Warning> RiskyRuleWarnings(const config::Config* cfg);

}  // namespace qv::control
