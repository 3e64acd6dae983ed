/*
 * Answers the Guardian's local requests from one table of exact paths. A handler checks method,
 * caller and wiring, then calls a controller or hands over to a route in another file. State
 * changes pass a gate that shutdown closes and drains, and a finished up or down makes the status
 * publisher recompute, which wakes long polls. Impl owns all the shared state, and the routes
 * receive plain pointers into it, so it must outlive each request. For shutdown, call
 * BeginShutdown first and WaitForMutations after it, since the gate cannot report itself drained
 * while it still accepts.
 */
#include "guardian/localapi/localapi.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/coreapi/coreapi.h"
#include "core/localsettings/localsettings.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/decode.h"
#include "guardian/localapi/diag_routes.h"
#include "guardian/localapi/rules_route.h"
#include "guardian/localapi/servers_route.h"
#include "guardian/localapi/settings_route.h"
#include "guardian/serverswitch/serverswitch.h"
#include "platform/paths/paths.h"
#include "platform/proc/proc.h"

namespace qv::localapi {

namespace api = guardianapi;
using base::Error;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The two body limits: the small one is for recovery requests, the large one for migration and
// update metadata.
constexpr size_t k4KiB = 4 * 1024;
constexpr size_t k64KiB = 64 * 1024;
constexpr auto kMutationBudget = 60s;
constexpr auto kUpdateCheckBudget = 20s;
constexpr auto kCoreRuntimeBudget = 1s;
// Serves twice: a cached status younger than this is handed out as it is, and a waiting long poll
// recomputes once the status reaches this age.
constexpr auto kRecomputeAge = 3s;

// ---- answers ----

// Every JSON answer: compact JSON and one newline. An encoder that throws gives the plain
// 500 of a value that cannot be encoded.
template <class F>
Response WriteGuardianJSON(int status, F&& encode) {
  try {
    return JSONText(status, encode());
  } catch (const std::exception& e) {
    base::Logf("guardian_json_marshal_failed err=%v", e.what());
    return PlainText(500, "guardian response could not be encoded");
  }
}

template <class T>
Response WireJSON(int status, const T& value) {
  // Encoding happens inside the callback, so an exception from Marshal is caught there and becomes
  // the plain 500.
  return WriteGuardianJSON(status, [&] { return api::Marshal(value); });
}

// A text-to-text object, keys in ascending order.
Response TextMap(int status, const std::map<std::string, std::string>& m) {
  return JSONAnswer(status, base::Json(m));
}

Response ErrorBody(int status, const std::string& sentence) {
  return TextMap(status, {{"error", sentence}});
}
Response CodeBody(int status, const std::string& code) {
  return TextMap(status, {{"code", code}});
}
Response MethodNotAllowed() {
  return ErrorBody(405, "method not allowed");
}

// ---- bodies ----

bool IsCoreStartFailureCode(const std::string& c) {
  return corestartfailure::IsKnownCode(c);
}

// Picks the most specific code: the known sentinel errors first, then the code an update error
// carries, then the code the controller left in its status. An empty result means that no code is
// sent.
std::string FailureCodeForError(const Error& err, const api::Status& before, const api::Status& after) {
  if (base::Is(err, ErrStartupRecoveryIncomplete)) return "recovery_incomplete";
  if (base::Is(err, ErrGuardianBusy)) return "guardian_busy";
  if (auto* u = base::As<UpdateError>(err); u && !u->Code.empty()) return u->Code;
  // A LastError may be left from an earlier failure. It counts as this request's when its
  // generation moved: 4 before and 5 after gives the code, 4 and 4 gives none.
  if (!after.LastError.empty() && after.LastErrorGeneration != before.LastErrorGeneration)
    return after.LastError;
  return {};
}

// The caller gets a fixed sentence and codes, never the error's own text; the handlers log that. A
// start failure is passed on when it is one of the known codes.
Response FailureResponse(const Error& err, const api::Status& before, const api::Status& after) {
  std::map<std::string, std::string> body{{"error", "guardian operation failed"}};
  if (auto* u = base::As<UpdateError>(err); u && IsCoreStartFailureCode(u->CoreStartFailure))
    body["core_start_failure"] = u->CoreStartFailure;
  if (std::string code = FailureCodeForError(err, before, after); !code.empty()) body["code"] = code;
  return TextMap(500, body);
}

// A context for a state change: the caller's going away does not end it; 60 s do.
std::pair<base::Context, base::CancelFunc> MutationContext() {
  return base::WithTimeout(base::Context::Background(), kMutationBudget);
}

// Measured on the steady clock, so a change of the system time during a request does not distort
// the figure.
std::string Elapsed(Steady::time_point start) {
  return base::FormatDuration(base::RoundDuration(Steady::now() - start, 1ms));
}

// ---- the gate of state-changing requests ----

class AcceptedMutations {
 public:
  // Testing the flag and raising the count under one lock leaves no gap in which shutdown could
  // see a count of 0 while a request is being let in. Each true must be matched by one Done.
  bool Accept() {
    std::lock_guard lock(mu_);
    if (!accepting_) return false;
    ++active_;
    return true;
  }
  void Done() {
    std::lock_guard lock(mu_);
    --active_;
    // The last request out signals the drain, but only once the gate is closed; a count of 0 while
    // accepting just means idle. With two active at the close, the second Done signals.
    if (!accepting_ && active_ == 0) FireLocked();
  }
  void StopAccepting() {
    std::lock_guard lock(mu_);
    accepting_ = false;
    // With nothing active no Done will follow, so the signal has to be given here.
    if (active_ == 0) FireLocked();
  }
  // Returns no error once the gate has drained, else the context's error. If both hold when it
  // wakes, the drain wins.
  Error Wait(const base::Context& ctx) {
    // Registered before the mutex is taken, because the callback takes it too. Taking the mutex
    // there also prevents a lost wakeup: the context cannot end unnoticed between the waiter's
    // test and its sleep.
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
    bool drained = closed_;
    // Unlocked before the callback is removed, so a callback already running can get the mutex and
    // finish.
    lock.unlock();
    if (id) ctx.RemoveOnDone(id);
    return drained ? Error{} : ctx.Err();
  }

 private:
  void FireLocked() {
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepting_ = true;
  int64_t active_ = 0;
  bool closed_ = false;  // the drained signal has fired
};

// Gives the admission back on whichever path the handler leaves by. Create it straight after a
// successful Accept: without it an early return would leave the count raised and the drain would
// never be signalled.
struct AdmittedMutation {
  AcceptedMutations& gate;
  ~AdmittedMutation() { gate.Done(); }
};

// ---- who last changed the desired state ----

class DesiredActorRecord {
 public:
  void Record(uint32_t uid, base::Time at) {
    std::lock_guard lock(mu_);
    // Anyone but root is recorded as the owner, which holds because Mutation calls this after its
    // caller check has admitted just those two.
    by_ = uid == kRootUID ? "root" : "owner";
    at_ = at;
  }
  void Attach(api::Status& s) {
    std::lock_guard lock(mu_);
    // Before the first recorded change the two fields are left as they were.
    if (by_.empty()) return;
    s.DesiredChangedBy = by_;
    s.DesiredChangedAt = base::FormatRFC3339(at_);
  }

 private:
  std::mutex mu_;
  std::string by_;
  base::Time at_ = base::ZeroTime();
};

// ---- the status publisher ----

// Holds the last computed status and its generation. The generation rises only when the
// document changes in more than its live counters; a rise wakes every waiting long poll.
class StatusPublisher {
 public:
  explicit StatusPublisher(std::function<api::Status()> compute) : compute_(std::move(compute)) {}

  // Computes outside mu_, so other readers can still take the generation meanwhile. The status is
  // then read again under the lock, and may come from an even later computation by another thread.
  api::Status Current() {
    {
      std::lock_guard lock(mu_);
      if (computed_ && Steady::now() - computed_at_ < kRecomputeAge) return status_;
    }
    Recompute();
    std::lock_guard lock(mu_);
    return status_;
  }

  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  void Poke() { Recompute(); }

  // Long poll: returns when the generation differs from the caller's, at the deadline, at shutdown
  // or when the caller has gone, in each case with the latest status.
  api::Status Wait(const base::Context& ctx, uint64_t generation, base::Duration timeout) {
    // Ensures that a status exists and is fresh before the comparison. The first computation makes
    // generation 1, so a caller asking with 0 is answered at once.
    Current();
    auto deadline = Steady::now() + timeout;
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (generation_ != generation || shutdown_ || ctx.Done() || Steady::now() >= deadline) break;
      // Sleeps until the status gets old or the deadline comes, whichever is first: with a status
      // 1 s old and 25 s left it wakes after 2 s. This lets changes that nobody announced by Poke
      // still reach the waiter.
      auto next = std::min(deadline, computed_at_ + kRecomputeAge);
      cv_.wait_until(lock, next);
      // Tested again after the sleep, so a finished wait does not pay for one more computation.
      if (generation_ != generation || shutdown_ || ctx.Done() || Steady::now() >= deadline) break;
      if (Steady::now() - computed_at_ >= kRecomputeAge) {
        // Recompute takes mu_ itself, and this mutex is not recursive, so holding it here would
        // deadlock.
        lock.unlock();
        Recompute();
        lock.lock();
      }
    }
    api::Status out = status_;
    lock.unlock();
    if (id) ctx.RemoveOnDone(id);
    return out;
  }

  // The flag stays set, so later waits also return without sleeping.
  void BeginShutdown() {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
  }

 private:
  // The document with the live counters held fixed: what the generation follows.
  static std::string Digest(api::Status s) {
    // Works on its own copy, so the published status keeps its real values. The generation is
    // cleared because it is derived from this digest and must not feed back into it.
    s.StatusGeneration = 0;
    if (s.Core) {
      auto& c = *s.Core;
      c.LatencyMS = 0;
      c.LatencyRecentMS.clear();
      c.ProxyConns = c.DirectConns = c.BytesUp = c.BytesDown = 0;
      c.RuleHits.clear();
      c.RuleHistoryUsable = false;
      // The entries stay and just their counts are cleared, so a rule that starts or stops failing
      // still raises the generation.
      for (auto& f : c.FailingRules) f.Attempts = f.Failures = 0;
    }
    if (s.Reconcile) {
      s.Reconcile->At = base::ZeroTime();
      s.Reconcile->UnchangedRounds = 0;
    }
    s.Recovery.UpdatedAt = base::ZeroTime();
    return api::Marshal(s);
  }

  void Recompute() {
    // Taken before mu_ and held throughout, so results are stored in the order they were computed
    // and an older one cannot replace a newer one. Keep this lock order.
    std::lock_guard compute_lock(compute_mu_);  // one recomputation at a time
    // Runs without mu_ because it can wait on the Core; readers get the previous status meanwhile.
    api::Status s = compute_();
    std::string digest;
    bool digest_failed = false;
    try {
      digest = Digest(s);
    } catch (const std::exception& e) {
      base::Logf("guardian_status_digest_failed err=%v", base::Errorf("projecting the Status: %s", e.what()));
      digest_failed = true;
    }
    std::lock_guard lock(mu_);
    // A status that cannot be digested counts as changed, since nothing shows that it is the same.
    // It stores an empty digest, so the next good one raises the generation again.
    if (digest_failed || !computed_ || digest != digest_) {
      ++generation_;
      digest_ = digest;
      cv_.notify_all();
    }
    // Stamped after the comparison, so the document carries the generation that a client sends
    // back in its next wait.
    s.StatusGeneration = generation_;
    status_ = std::move(s);
    computed_ = true;
    computed_at_ = Steady::now();
  }

  std::function<api::Status()> compute_;
  std::mutex compute_mu_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  api::Status status_;
  std::string digest_;
  uint64_t generation_ = 0;
  bool computed_ = false;
  Steady::time_point computed_at_{};
  bool shutdown_ = false;
};

// ---- the update check cache ----

class UpdateCheckCache {
 public:
  UpdateCheckCache(std::function<base::Result<api::UpdateAvailability>(const base::Context&)> check,
                   std::function<base::Time()> now)
      : check_(std::move(check)), now_(std::move(now)) {}

  base::Result<api::UpdateAvailability> Get(const base::Context& ctx) {
    // A caller that waited here finds the fresh value on the next line and makes no check of its
    // own.
    std::lock_guard lock(mu_);  // held across the check: concurrent callers share its answer
    if (expires_ && now_() < *expires_) return value_;
    if (!check_) return base::New("update check not wired");
    auto fresh = check_(ctx);
    // A failure is not stored, so the next caller tries again and an earlier value's expiry is
    // left as it was.
    if (!fresh.ok()) return fresh.error();
    value_ = *fresh;
    // Counted from the end of the check, so a slow check does not shorten the hour.
    expires_ = now_() + 1h;
    return value_;
  }

 private:
  std::mutex mu_;
  std::function<base::Result<api::UpdateAvailability>(const base::Context&)> check_;
  std::function<base::Time()> now_;
  api::UpdateAvailability value_;
  std::optional<base::Time> expires_;
};

bool IsRootPeer(const Request& r) {
  // Got has to be tested along with the UID, because an unidentified caller holds UID 0 by
  // default, the same number as root.
  return r.Peer && r.Peer->Got && r.Peer->UID == kRootUID;
}

}  // namespace

// ---- callers ----

bool AuthorizeOwnerPeer(const Request& r, uint32_t owner_uid) {
  auto [uid, got] = PeerUIDFrom(r);
  if (!got) return false;  // an unread identity passes nothing, whatever uid it holds
  // An owner_uid of 0 means that no owner is configured, and then root alone passes.
  return uid == kRootUID || (owner_uid != 0 && uid == owner_uid);
}

std::pair<uint32_t, bool> PeerUIDFrom(const Request& r) {
  if (!r.Peer) return {0, false};
  return {r.Peer->UID, r.Peer->Got};
}

std::string PeerProcessFrom(const Request& r) {
  if (!r.Peer || r.Peer->PID <= 0) return "pid=unknown";
  // The program the caller ran when it connected: its id may name another process by now.
  if (r.PeerExe.empty()) return base::Sprintf("pid=%d exe=unknown", r.Peer->PID);
  return base::Sprintf("pid=%d exe=%q", r.Peer->PID, r.PeerExe);
}

// Seconds to wait, held between 1 and 25. "10" gives 10, "300" gives 25 and "0" or "-5" gives 1;
// text that is not wholly a number, such as "10s", or one too large for 64 bits, gives the default
// of 25.
base::Duration ParseWatchTimeout(const Request& r) {
  std::string v = r.QueryValue("timeout");
  int64_t secs = 25;
  if (!v.empty()) {
    int64_t parsed = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (ec == std::errc() && p == v.data() + v.size()) secs = parsed;
  }
  secs = std::clamp<int64_t>(secs, 1, 25);
  return std::chrono::seconds(secs);
}

// No value means "answer at once" to the status route, so a missing or malformed generation turns
// the long poll into a plain read and not into an error.
std::optional<uint64_t> ParseWatchGeneration(const Request& r) {
  std::string v = r.QueryValue("wait");
  if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
  uint64_t g = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), g);
  // The whole text must be used and fit 64 bits, so "12x" and an overflowing number both give
  // none.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return g;
}

// True when the installed version is known and differs from the running one, in either direction.
// Both are trimmed, so "1.2\n" equals "1.2". An unreadable, empty version does not cause a
// restart.
bool RestartAfterCommittedUpdate(bool core_outlives_guardian, std::string_view running,
                                 std::string_view installed) {
  if (!core_outlives_guardian) return false;
  auto inst = base::TrimSpace(installed);
  if (inst.empty()) return false;
  return inst != base::TrimSpace(running);
}

// ---- the API ----

struct LocalAPI::Impl {
  Controllers c;
  LocalAPIOptions opt;
  AcceptedMutations mutations;
  DesiredActorRecord actor;
  std::unique_ptr<StatusPublisher> publisher;
  std::unique_ptr<UpdateCheckCache> update_cache;
  // Filled once by Register during construction and only read afterwards, so lookups need no lock.
  std::map<std::string, std::function<Response(Request&)>> routes;
  // Every read-modify-write of config.yaml and settings.json (shared with the tunnel watch).
  std::shared_ptr<std::mutex> config_edit;
  std::unique_ptr<appstats::SeenApps> seen_apps;
  serverswitch::SwitchLock server_switch;
  // Guards restart_tasks, which the callbacks that run after a written answer add to.
  std::mutex restart_mu;
  std::vector<std::thread> restart_tasks;  // joined when the API goes

  base::Time Now() { return opt.Now ? opt.Now() : std::chrono::system_clock::now(); }

  api::Status StatusOf() { return c.Controller ? c.Controller->Status() : api::Status{}; }

  void ApplyVersionFields(api::Status& s) {
    s.GuardianVersion = opt.GuardianVersion;
    if (opt.RuntimeVersion) s.RuntimeVersion = opt.RuntimeVersion();
    s.Capabilities = api::Capabilities(opt.CoreOutlivesGuardian);
  }

  void AttachPublishedIntent(api::Status& s) {
    // The published intent replaces the controller's desired state when there is one. Without a
    // publisher, or with nothing published, the controller's value stands.
    if (!c.Intent) return;
    auto intent = c.Intent->PublishedIntent();
    if (!intent) return;
    s.Desired = intent->Desired;
    s.MaintenanceHold = intent->Hold;
  }

  // Three outcomes: nothing when no fetch is wired, an empty CoreRuntime when the fetch failed,
  // else the answer. The status thus shows a Core that did not answer differently from one that
  // was not asked. The budget of 1 s keeps a hanging Core from holding up the status for longer.
  std::optional<api::CoreRuntime> FetchCoreRuntimeForStatus() {
    if (!opt.CoreRuntime) return std::nullopt;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCoreRuntimeBudget);
    auto rt = opt.CoreRuntime(ctx);
    cancel({});
    if (!rt.ok()) return api::CoreRuntime{};
    return *rt;
  }

  // Builds the full status in an order that matters: the controller's state, then the path
  // recovery, then the Core's runtime, which together may change ProtectionState, and the display
  // last, since it is derived from the final state.
  api::Status Observable() {
    api::Status s = StatusOf();
    s.Recovery = api::IdleRecoverySnapshot();
    actor.Attach(s);
    if (c.PathRecovery) {
      if (c.PathRecoveryGeneration) {
        // Takes the snapshot and the network generation in one call, so that they belong together;
        // the other branch falls back on the generation inside the snapshot.
        auto [snap, gen] = c.PathRecoveryGeneration->CurrentPathRecoveryWithGeneration();
        s.Recovery = snap;
        s.NetworkGeneration = gen;
      } else {
        s.Recovery = c.PathRecovery->CurrentPathRecovery();
        s.NetworkGeneration = s.Recovery.Generation;
      }
      s.Recovery = api::RedactRecoverySnapshot(s.Recovery);
    }
    auto core = FetchCoreRuntimeForStatus();
    if (c.PathRecovery) {
      // A failed recovery is dropped once the tunnel demonstrably works: Core reachable, tunnel
      // healthy, routes installed, DNS served (or handled inside the TUN) and UDP ready where
      // required. If any of these is missing, the failure stays visible.
      if (s.Recovery.State == "failed" && s.ProtectionState == "protected" && core && core->Reachable &&
          core->TunnelHealthy && core->RoutesInstalled && (core->DNSListening || opt.CoreDNSInsideTUN) &&
          (!core->UDPRequired || core->UDPReady)) {
        // Retired at its source as well, by ID, so the next status does not bring the same failure
        // back. The line below clears it in this answer.
        if (c.RecoveryRetirer) c.RecoveryRetirer->RetireFailedPathRecovery(s.Recovery.RecoveryID);
        s.Recovery = api::IdleRecoverySnapshot();
      }
      // needs_attention outranks whatever the recovery says. Otherwise a failed recovery shows as
      // blocked, and one accepted or running shows as recovering, provided protection is desired:
      // after a down it must not look as if protection were coming back.
      if (s.ProtectionState != "needs_attention") {
        if (s.Recovery.State == "failed") {
          s.ProtectionState = "blocked";
        } else if ((s.Recovery.State == "accepted" || s.Recovery.State == "running") && s.Desired == "on") {
          s.ProtectionState = "recovering";
        }
      }
    }
    ApplyVersionFields(s);
    s.Core = core;
    if (opt.Watch) opt.Watch->Attach(s);
    AttachPublishedIntent(s);
    s.Display = api::DisplayFor(s.ProtectionState, s.Core);
    return s;
  }

  // The answer to a finished change. It leaves out the Core fetch and the recovery, so the caller
  // does not wait for them. The generation is the publisher's, so a client can start its long poll
  // from it.
  api::Status StatusWithVersions() {
    api::Status s = StatusOf();
    ApplyVersionFields(s);
    AttachPublishedIntent(s);
    actor.Attach(s);
    s.StatusGeneration = publisher->Generation();
    return s;
  }

  std::string CoreSocket() const {
    return opt.CoreSocketPath.empty() ? coreapi::DefaultSocketPath() : opt.CoreSocketPath;
  }

  ServersRoute ServersRouteOf() {
    ServersRoute s;
    s.ConfigPath = opt.ConfigPath;
    s.SettingsPath = opt.SettingsPath.empty() ? localsettings::Path() : opt.SettingsPath;
    // Places the history beside the settings: "/a/b/settings.json" gives
    // "/a/b/throughput-history.json". Without a slash, npos + 1 wraps to 0 and the bare file name
    // remains.
    s.ThroughputPath =
        s.SettingsPath.substr(0, s.SettingsPath.find_last_of('/') + 1) + "throughput-history.json";
    s.OwnerUID = opt.OwnerUID;
    std::string sock = CoreSocket();
    // The callbacks hold the socket path by value, because the route object outlives this
    // function's local variable.
    s.LiveStatus = [sock] { return FetchCoreLiveStatus(sock); };
    s.LiveSwitch = opt.ServerSwitch;
    // A supplied switch wins; otherwise the change goes to the Core over its control socket.
    if (!s.LiveSwitch)
      s.LiveSwitch = [sock](const std::string& name, const std::string& link, const std::string& udp) {
        serverswitch::ControlSocketSwitch core(sock);
        return serverswitch::LiveServerSwitch(core, name, link, udp);
      };
    s.Probe = [sock](const std::string& host, int port) { return ProbeThroughCore(sock, host, port); };
    s.FleetIssueSoon = opt.FleetIssueSoon;
    // A plain pointer into state that Impl owns. It is the same mutex the rules and settings
    // routes get, so edits of the configuration through different routes exclude each other.
    s.ConfigEdit = config_edit.get();
    s.SwitchLock = &server_switch;
    s.Watch = opt.Watch;
    s.Now = [this] { return Now(); };
    return s;
  }

  // Built anew for each request. The status is passed as a function, so the cost of computing it
  // falls on a route that calls it.
  DiagRoutes DiagRoutesOf() {
    DiagRoutes d;
    d.OwnerUID = opt.OwnerUID;
    d.ConfigPath = opt.ConfigPath;
    d.DoctorFacts = opt.DoctorFacts;
    d.Status = [this] { return Observable(); };
    d.LogSources = opt.LogSources;
    // The apps socket, when set, replaces the Core's socket for all the diagnostic routes, explain
    // included.
    d.CoreSocket = opt.AppsSockPath.empty() ? CoreSocket() : opt.AppsSockPath;
    d.Seen = seen_apps.get();
    d.Fanout = opt.AppFanout;
    return d;
  }

  // ---- routes ----

  Response StatusRoute(Request& r) {
    if (r.Method != "GET") return MethodNotAllowed();
    auto gen = ParseWatchGeneration(r);
    if (!gen) return WireJSON(200, publisher->Current());
    return WireJSON(200, publisher->Wait(r.Ctx, *gen, ParseWatchTimeout(r)));
  }

  // Shared by up and down. Both status readings, the log lines and the notifications are the same;
  // just the controller call differs.
  Response Mutation(Request& r, const std::string& endpoint, bool up) {
    if (r.Method != "POST") return MethodNotAllowed();
    if (!AuthorizeOwnerPeer(r, opt.OwnerUID)) return ErrorBody(403, "mutation requires root or owner peer");
    if (!c.Controller) return ErrorBody(501, "mutation unavailable");
    uint32_t uid = PeerUIDFrom(r).first;
    // Taken on arrival, so the recorded time of the change is when it was asked for and not when a
    // slow start finished.
    base::Time at = Now();
    base::Logf("guardian_mutation_requested endpoint=%s uid=%d %s at=%s", endpoint, uid, PeerProcessFrom(r),
               base::FormatRFC3339(at));
    // Runs before the gate, so it also fires for a request that is then refused because of
    // shutdown.
    if (opt.UserToggled) opt.UserToggled();
    if (!mutations.Accept()) {
      base::Logf("guardian_mutation_result endpoint=%s uid=%d outcome=refused reason=shutting_down", endpoint,
                 uid);
      return ErrorBody(503, "guardian is shutting down");
    }
    AdmittedMutation admitted{mutations};
    auto [ctx, cancel] = MutationContext();
    // Read before the call, so that a failure code can be told from one left over from earlier.
    api::Status before = StatusOf();
    auto start = Steady::now();
    DownOptions down;
    // Set for a down with reason=upgrade. On an up the parameter has no effect, and another reason
    // gives an ordinary down.
    down.MaintenanceStop = !up && r.QueryValue("reason") == "upgrade";
    Error err = up ? c.Controller->Up(ctx) : c.Controller->Down(ctx, down);
    cancel({});
    if (err) {
      base::Logf("guardian_mutation_failed err=%v", err);
      base::Logf("guardian_mutation_result endpoint=%s uid=%d outcome=failed elapsed=%s", endpoint, uid,
                 Elapsed(start));
      return FailureResponse(err, before, StatusOf());
    }
    base::Logf("guardian_mutation_result endpoint=%s uid=%d outcome=ok elapsed=%s", endpoint, uid,
               Elapsed(start));
    // Recorded before the recomputation, so the status that wakes the long polls already names who
    // made the change.
    actor.Record(uid, at);
    // Must come before the answer is built, which then carries the generation of the new state.
    publisher->Poke();
    if (opt.WakeReconcile) opt.WakeReconcile();
    return WireJSON(200, StatusWithVersions());
  }

  Response Migrate(Request& r) {
    if (r.Method != "POST") return MethodNotAllowed();
    if (!IsRootPeer(r)) return ErrorBody(403, "mutation requires root peer");
    if (!c.Migration) return ErrorBody(501, "migration unavailable");
    auto req = DecodeStrict<api::MigrationRequest>(r.Body, k64KiB);
    if (!req.ok()) return ErrorBody(400, "invalid migration metadata");
    // An absent bypass list is validated as an empty one.
    auto valid =
        api::ValidateMigrationRequest(req->Gateway, req->ServerBypass.value_or(std::vector<std::string>{}));
    if (!valid.ok()) return ErrorBody(400, "invalid migration metadata");
    // The gate is entered after the body has been validated, so a refused body does not count as
    // active work that shutdown waits for.
    if (!mutations.Accept()) return ErrorBody(503, "guardian is shutting down");
    AdmittedMutation admitted{mutations};
    auto [ctx, cancel] = MutationContext();
    api::Status before = StatusOf();
    Error err = c.Migration->Migrate(ctx, *valid);
    cancel({});
    if (err) {
      base::Logf("guardian_mutation_failed err=%v", err);
      return FailureResponse(err, before, StatusOf());
    }
    return WireJSON(200, StatusWithVersions());
  }

  Response Update(Request& r) {
    if (r.Method != "POST") return MethodNotAllowed();
    if (!IsRootPeer(r)) return ErrorBody(403, "mutation requires root peer");
    // The body is read and bounded before the wiring is looked at: a build without updates
    // still refuses what no build would take, and says so only of a valid request.
    auto req = DecodeStrict<api::UpdateRequest>(r.Body, k64KiB);
    if (!req.ok()) return ErrorBody(400, "invalid update metadata");
    auto valid = api::ValidateUpdateRequest(*req);
    if (!valid.ok()) return ErrorBody(400, "invalid update metadata");
    // Placed after the body checks, so an invalid request gets 400 even where updates are not
    // wired, and a valid one gets 501.
    if (!c.Update) return ErrorBody(501, "update unavailable");
    if (!mutations.Accept()) return ErrorBody(503, "guardian is shutting down");
    AdmittedMutation admitted{mutations};
    auto [ctx, cancel] = MutationContext();
    api::Status before = StatusOf();
    auto result = c.Update->Update(ctx, *valid);
    cancel({});
    if (!result.ok()) {
      base::Logf("guardian_mutation_failed err=%v", result.error());
      return FailureResponse(result.error(), before, StatusOf());
    }
    Response resp = WireJSON(200, *result);
    if (opt.RestartAfterUpdate && opt.RuntimeVersion) {
      // Read again after the update, so it is the version now installed, to be compared with the
      // one this process runs.
      std::string installed = opt.RuntimeVersion();
      if (RestartAfterCommittedUpdate(opt.CoreOutlivesGuardian, opt.GuardianVersion, installed)) {
        base::Logf("guardian_restart_for_update running=%s installed=%s", opt.GuardianVersion, installed);
        // Once the answer is written, on a task of its own: the restart stops this server,
        // which waits for the connection that carried the answer.
        resp.AfterWrite = [this, hook = opt.RestartAfterUpdate] {
          std::lock_guard lock(restart_mu);
          restart_tasks.emplace_back(hook);
        };
      }
    }
    return resp;
  }

  Response UpdateCheck(Request& r) {
    if (r.Method != "GET") return MethodNotAllowed();
    if (!AuthorizeOwnerPeer(r, opt.OwnerUID))
      return ErrorBody(403, "update check requires owner or root peer");
    if (!opt.UpdateCheck) return ErrorBody(501, "update check unavailable");
    // Not tied to the caller's connection, since the result is cached for others and is worth
    // finishing after this caller leaves.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUpdateCheckBudget);
    auto v = update_cache->Get(ctx);
    cancel({});
    if (!v.ok()) {
      base::Logf("guardian_update_check_failed err=%v", v.error());
      return ErrorBody(503, "update check unavailable");
    }
    return WireJSON(200, *v);
  }

  Response Recoveries(Request& r) {
    if (r.Method != "POST") return MethodNotAllowed();
    if (!AuthorizeOwnerPeer(r, opt.OwnerUID)) return ErrorBody(403, "recovery requires owner or root peer");
    if (!c.PathRecovery) return ErrorBody(501, "recovery unavailable");
    auto req = DecodeStrict<api::RecoveryRequest>(r.Body, k4KiB);
    if (!req.ok()) return ErrorBody(400, "invalid recovery metadata");
    auto valid = api::ValidateRecoveryRequest(req->Reason, req->Generation);
    if (!valid.ok()) return ErrorBody(400, "invalid recovery metadata");
    // Recovery requests do not pass the mutation gate. Their controller has a shutdown of its own,
    // and its refusal is mapped to 503 below.
    api::Status before = StatusOf();
    auto snap = c.PathRecovery->RequestPathRecovery(*valid);
    if (!snap.ok()) {
      if (base::Is(snap.error(), ErrPathRecoveryShuttingDown))
        return ErrorBody(503, "guardian is shutting down");
      base::Logf("guardian_recovery_request_failed err=%v", snap.error());
      return FailureResponse(snap.error(), before, StatusOf());
    }
    // 202 because the work is accepted and goes on after the answer; its progress is read from
    // /v1/recoveries/current.
    return WireJSON(202, api::RedactRecoverySnapshot(*snap));
  }

  Response RecoveriesCurrent(Request& r) {
    if (r.Method != "GET") return MethodNotAllowed();
    if (!AuthorizeOwnerPeer(r, opt.OwnerUID)) return ErrorBody(403, "recovery requires owner or root peer");
    if (!c.PathRecovery) return ErrorBody(501, "recovery unavailable");
    return WireJSON(200, api::RedactRecoverySnapshot(c.PathRecovery->CurrentPathRecovery()));
  }

  // The console's start of a phone pairing. Only root: a code lets a phone take control of the
  // router. A caller whose identity could not be read is refused like any other non-root.
  Response RouterPair(Request& r) {
    if (r.Method != "POST") return MethodNotAllowed();
    if (!IsRootPeer(r)) return CodeBody(403, "router_pair_requires_root");
    if (!opt.RouterPair) return CodeBody(501, "router_pair_unavailable");
    auto req = DecodeStrict<api::RouterConsolePairRequest>(r.Body, 1024);
    if (!req.ok()) return CodeBody(400, "lan_bad_request");
    auto pair = opt.RouterPair(req->Role);
    if (!pair.ok()) {
      // Known codes are passed on with a fitting status: 400 for a bad request, 429 when locked
      // and 409 when busy. Other errors are logged, and the caller sees the general lan_internal.
      std::string code = pair.error().Code();
      if (code == "lan_bad_request") return CodeBody(400, code);
      if (code == "pair_locked") return CodeBody(429, code);
      if (code == "pair_busy") return CodeBody(409, code);
      base::Logf("guardian_router_pair_failed err=%v", pair.error());
      return CodeBody(500, "lan_internal");
    }
    return WireJSON(200, *pair);
  }

  // The routes whose handlers come with later subsystems: their checks, in their order,
  // then one sentence that the feature is not here yet.
  enum Check { M, C, W };
  // Describes a placeholder route as data: which checks to make, in which order, and what to
  // answer when one fails. M is the method, C the caller and W the wiring.
  struct Later {
    std::vector<std::string> methods;
    std::array<Check, 3> order;
    int checks;
    std::string refused;  // 403 sentence, or
    std::string refused_code;
    std::function<bool()> wired;
    Response unwired;
    bool root_only = false;
    std::string unsupplied;  // the 501 sentence when the route's handler was not supplied
  };

  // Runs the first l.checks entries of the order and stops at the first that fails. With C before
  // M, a stranger using a wrong method gets 403 and not 405.
  Response LaterRoute(Request& r, const Later& l) {
    for (int i = 0; i < l.checks; ++i) {
      switch (l.order[i]) {
        case M:
          if (std::find(l.methods.begin(), l.methods.end(), r.Method) == l.methods.end())
            return MethodNotAllowed();
          break;
        case C: {
          bool ok = l.root_only ? IsRootPeer(r) : AuthorizeOwnerPeer(r, opt.OwnerUID);
          if (!ok) return l.refused_code.empty() ? ErrorBody(403, l.refused) : CodeBody(403, l.refused_code);
          break;
        }
        case W:
          // A route without a wired function counts as wired and goes on to the final 501.
          if (l.wired && !l.wired()) return l.unwired;
          break;
      }
    }
    return ErrorBody(501, l.unsupplied);
  }

  // Runs once, at the end of construction. The handlers hold this and read opt and c when a
  // request comes in, so Impl must stay at one address.
  void Register() {
    routes["/v1/status"] = [this](Request& r) { return StatusRoute(r); };
    routes["/v1/up"] = [this](Request& r) { return Mutation(r, "/v1/up", true); };
    routes["/v1/down"] = [this](Request& r) { return Mutation(r, "/v1/down", false); };
    routes["/v1/migrate"] = [this](Request& r) { return Migrate(r); };
    routes["/v1/update"] = [this](Request& r) { return Update(r); };
    routes["/v1/update-check"] = [this](Request& r) { return UpdateCheck(r); };
    routes["/v1/recoveries"] = [this](Request& r) { return Recoveries(r); };
    routes["/v1/recoveries/current"] = [this](Request& r) { return RecoveriesCurrent(r); };

    auto config = [this] { return !opt.ConfigPath.empty(); };
    auto later = [this](const std::string& path, Later l) {
      routes[path] = [this, l = std::move(l)](Request& r) { return LaterRoute(r, l); };
    };
    routes["/v1/rules"] = [this](Request& r) {
      RulesRoute route{opt.ConfigPath,  opt.RuleOriginsPath, opt.OwnerUID,
                       opt.ReloadRules, opt.FleetIssueSoon,  config_edit.get()};
      return ServeRules(r, route);
    };
    routes["/v1/settings"] = [this](Request& r) {
      SettingsRoute route{opt.ConfigPath, opt.SettingsPath.empty() ? localsettings::Path() : opt.SettingsPath,
                          opt.OwnerUID, c.Settings, config_edit.get()};
      return ServeSettings(r, route);
    };
    // Decided here, once: a supplied fleet handler takes the path and makes its own checks,
    // otherwise the placeholder answers.
    if (opt.Fleet)
      routes["/v1/fleet"] = opt.Fleet;
    else
      later("/v1/fleet", {{"POST"},
                        {C, M, W},
                        3,
                        "fleet requires owner or root peer",
                        "",
                        config,
                        ErrorBody(501, "fleet unavailable: no config path"),
                        false,
                        "fleet unavailable: no fleet handler"});
    routes["/v1/servers"] = [this](Request& r) { return ServeServers(r, ServersRouteOf()); };
    routes["/v1/apps"] = [this](Request& r) { return ServeApps(r, DiagRoutesOf()); };
    routes["/v1/apps/sockets"] = [this](Request& r) { return ServeAppSockets(r, DiagRoutesOf()); };
    routes["/v1/explain"] = [this](Request& r) { return ServeExplain(r, DiagRoutesOf()); };
    routes["/v1/logs"] = [this](Request& r) { return ServeLogs(r, DiagRoutesOf()); };
    routes["/v1/router/pair"] = [this](Request& r) { return RouterPair(r); };
    routes["/v1/doctor"] = [this](Request& r) { return ServeDoctor(r, DiagRoutesOf()); };
  }
};

LocalAPI::LocalAPI(Controllers controllers, LocalAPIOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->c = controllers;
  impl_->opt = std::move(options);
  // The callbacks below keep this plain pointer. It stays valid because Impl is on the heap, and a
  // callback stored inside Impl cannot own Impl without forming a cycle.
  Impl* impl = impl_.get();
  impl_->publisher = std::make_unique<StatusPublisher>([impl] { return impl->Observable(); });
  impl_->update_cache =
      std::make_unique<UpdateCheckCache>(impl_->opt.UpdateCheck, [impl] { return impl->Now(); });
  impl_->server_switch = serverswitch::SwitchLock(impl_->opt.ServerSwitchLock);
  // A mutex handed in through the options is shared with whoever else edits the files; without one
  // a private mutex still keeps the routes apart.
  impl_->config_edit = impl_->opt.ConfigEditLock ? impl_->opt.ConfigEditLock : std::make_shared<std::mutex>();
  impl_->seen_apps = std::make_unique<appstats::SeenApps>(
      impl_->opt.SeenAppsPath.empty() ? platform::StateDir() + "/seen-apps.json" : impl_->opt.SeenAppsPath,
      impl_->opt.Now);
  // Comes last, because it looks at the options and hands out a table that relies on the members
  // set above.
  impl_->Register();
}

LocalAPI::~LocalAPI() {
  // Destroying a std::thread that is still joinable ends the process, so each restart task is
  // waited for here.
  std::lock_guard lock(impl_->restart_mu);
  for (auto& t : impl_->restart_tasks)
    if (t.joinable()) t.join();
}

Response LocalAPI::Serve(Request& r) {
  // Matched exactly on the unescaped path: "/v1/status/" is not "/v1/status" and gets the 404.
  auto it = impl_->routes.find(r.Path);
  if (it == impl_->routes.end()) return PlainText(404, "404 page not found");
  return it->second(r);
}

void LocalAPI::BeginRecoveryShutdown() {
  if (impl_->c.Recoveries) impl_->c.Recoveries->BeginRecoveryShutdown();
  if (impl_->c.PathRecoveries) impl_->c.PathRecoveries->BeginPathRecoveryShutdown();
}

// Closes the gate to new changes and wakes the long polls, which would otherwise hold their
// connections for up to 25 s. It does not wait; WaitForMutations does.
void LocalAPI::BeginShutdown() {
  impl_->mutations.StopAccepting();
  impl_->publisher->BeginShutdown();
}

base::Error LocalAPI::WaitForMutations(const base::Context& ctx) {
  return impl_->mutations.Wait(ctx);
}

base::Error LocalAPI::WaitForRecoveries(const base::Context& ctx) {
  // Both waits are made even if the first fails, on the same context, and their errors are joined
  // so that neither hides the other.
  Error a, b;
  if (impl_->c.Recoveries) a = impl_->c.Recoveries->WaitForRecoveries(ctx);
  if (impl_->c.PathRecoveries) b = impl_->c.PathRecoveries->WaitForPathRecoveries(ctx);
  return base::Join(a, b);
}

// Switches servers for a caller inside the process, without a request or a peer check. It builds
// the same route data as /v1/servers, so both use the same live switch and the same configuration
// mutex.
std::pair<int, std::string> LocalAPI::SwitchServer(const std::string& name, const std::string& actor) {
  if (base::TrimSpace(impl_->opt.ConfigPath).empty())
    return {501, "{\"error\":\"servers unavailable: no config path\"}"};
  ServersRoute route = impl_->ServersRouteOf();
  serverswitch::SwitchRequest req{route.ConfigPath,     name,   actor, route.LiveSwitch, route.ConfigEdit,
                                  route.FleetIssueSoon, nullptr};
  auto a = serverswitch::SwitchToNamedServer(req);
  // Without a body the outcome is just a code, put into a small JSON object. The text has no final
  // newline here, unlike the answers made by JSONText.
  if (!a.Body) return {a.Status, "{\"code\":\"" + a.Code + "\"}"};
  return {a.Status, api::Marshal(*a.Body)};
}

guardianapi::Status LocalAPI::ObservableStatus() {
  // Computed afresh on each call: it bypasses the publisher, so it neither uses the cached status
  // nor moves the generation.
  return impl_->Observable();
}

}  // namespace qv::localapi
