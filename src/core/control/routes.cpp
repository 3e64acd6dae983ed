/*
 * Turns control requests into calls on the functions and objects held in the options, and their
 * results into JSON answers. Handle picks the route by path. Routes that prepare a change check
 * the method and the peer, then hold the control lock while they prepare it and arm it in the
 * engine, where it waits for a commit or rollback. Repairs given out by MakeHooks use the same
 * lock. Report draws on the options and on two monitors, which need regular samples to have
 * anything to say.
 */
#include <atomic>
#include <chrono>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "core/control/control_internal.h"
#include "model/config/config.h"
#include "model/rulereview/rulereview.h"
#include "platform/proc/caller.h"

namespace qv::control {

// Commit and Arm look for these two with base::Is to answer 409 instead of 500, so an engine has
// to return or wrap them for those cases.
const base::Error ErrNotArmed = base::New("guard 未处于 armed 状态");
const base::Error ErrAlreadyArmed = base::New("guard 已 armed,先 Commit 或 Rollback");

// Makes one change that applies first, then second, and undoes them in reverse. If first fails,
// second is not tried and no undo runs. If second fails, first is undone at once, but second's own
// undo is not called. An empty function counts as success.
Change ComposeMutations(Change first, Change second) {
  // Set while the first's undo may still run; whoever clears it runs that undo.
  auto firstUndoPending = std::make_shared<std::atomic<bool>>(true);
  auto undoFirst = [firstUndoPending, undo = first.Undo]() -> base::Error {
    // The exchange lets one caller through. After a failed Apply has undone the first step, a
    // later Undo finds false here and returns no error instead of undoing it again.
    if (!firstUndoPending->exchange(false)) return {};
    return undo ? undo() : base::Error{};
  };
  Change c;
  c.Apply = [apply1 = first.Apply, apply2 = second.Apply, undoFirst]() -> base::Error {
    if (apply1)
      if (auto e = apply1()) return e;
    base::Error e2 = apply2 ? apply2() : base::Error{};
    if (!e2) return {};
    // The second step's error is the wrapped one, so base::Is still finds it; the failed undo is
    // added only as text.
    if (auto u = undoFirst())
      return base::Errorf("%w (rolling the previous step back failed too: %v)", e2, u);
    return e2;
  };
  c.Undo = [undo2 = second.Undo, undoFirst]() -> base::Error {
    base::Error e2 = undo2 ? undo2() : base::Error{};
    // The first step is undone even when undoing the second failed, and Join keeps both errors.
    return base::Join(e2, undoFirst());
  };
  return c;
}

namespace {

// The answer of a repair whose owner supplied none.
base::Error repairNotWired(std::string_view repair) {
  return base::New(std::string(repair) + " unavailable: not wired in this Core");
}

// Used when the options bring no engine. Arm refuses without running either function, and the
// state stays "idle", so commit and rollback requests end in a 409 rather than a crash on a null
// engine.
class idleEngine final : public Engine {
 public:
  base::Error Arm(std::function<base::Error()>, std::function<base::Error()>) override {
    return base::New("confirmed changes unavailable: this Core has no mutation engine");
  }
  base::Error Commit() override { return ErrNotArmed; }
  base::Error Rollback() override { return ErrNotArmed; }
  std::string State() const override { return "idle"; }
};

}  // namespace

std::shared_ptr<Engine> NewIdleEngine() {
  return std::make_shared<idleEngine>();
}

Caller IdentifyCaller(const platform::ConnectedCaller& peer) {
  // The user is the one the kernel recorded at connect; a process that has ended or run
  // another program since is not the caller that connected.
  if (!peer.Known() || !peer.SameProcess()) return {};
  auto tok = peer.Token();
  Caller c;
  c.Known = true;
  c.Root = tok.IsRoot();
  // Root is stored as 0 whatever id the token carries, so Root and UID cannot disagree.
  c.UID = c.Root ? 0 : static_cast<uint32_t>(tok.UID);
  return c;
}

// Root is accepted before the owner id is looked at, so with an ownerUID of 0, 65533 or 65534 root
// is the only caller that passes.
bool OwnerOrRoot(const Caller& c, uint32_t ownerUID) {
  if (!c.Known) return false;
  if (c.Root) return true;
  // The ids every unidentified or ordinary user would share are never an owner.
  if (ownerUID == 0 || ownerUID == 65533 || ownerUID == 65534) return false;
  return c.UID == ownerUID;
}

// Takes running totals, not increments. The first call only stores them as the baseline, whatever
// judge says; a later call with judge false changes nothing. A judged call measures the window
// since the last baseline.
void DeliveryMonitor::Observe(int64_t proxy, int64_t proxyFailed, bool judge) {
  std::lock_guard lk(mu_);
  if (!started_) {
    baseProxy_ = proxy;
    baseFailed_ = proxyFailed;
    started_ = true;
    return;
  }
  if (!judge) return;
  int64_t attempts = proxy - baseProxy_, failures = proxyFailed - baseFailed_;
  // From a baseline of 100 and 5, totals of 140 and 43 give 40 attempts and 38 failures, a ratio
  // of 0.95, so not delivering; 42 failed in total would give 0.925, delivering. Windows under 20
  // attempts, or with totals that do not fit together, get no judgement.
  if (attempts < 20 || failures < 0 || failures > attempts) {
    verdict_ = status::DeliveryVerdict::kNotJudged;
  } else if (static_cast<double>(failures) / static_cast<double>(attempts) >= 0.95) {
    verdict_ = status::DeliveryVerdict::kNotDelivering;
  } else {
    verdict_ = status::DeliveryVerdict::kDelivering;
  }
  attempts_ = attempts;
  failures_ = failures;
  // The baseline moves even after a window that was not judged, so two windows of 15 attempts each
  // do not add up to one of 30.
  baseProxy_ = proxy;
  baseFailed_ = proxyFailed;
}

std::optional<status::Warning> DeliveryMonitor::Warning() const {
  std::lock_guard lk(mu_);
  return status::DeliveryWarning(verdict_, attempts_, failures_);
}

// Pools the direct entries of all rules into one review input and turns the risky_direct findings
// into warnings; other findings are dropped. A null config gives an empty list.
std::vector<status::Warning> RiskyRuleWarnings(const config::Config* cfg) {
  std::vector<status::Warning> out;
  if (!cfg) return out;
  rulereview::Input in;
  for (const auto& r : cfg->Rules)
    in.DirectRules.insert(in.DirectRules.end(), r.Direct.begin(), r.Direct.end());
  in.GlobalMode = cfg->Global;
  for (const auto& f : rulereview::Review(in).Findings) {
    if (f.Class != rulereview::Class::risky_direct) continue;
    status::Warning w;
    w.Name = "risky_direct_rule";
    w.Severity = "warn";
    w.Detail = f.Rule +
               " in the direct allowlist is a public cloud / open subdomain platform: anyone can register a "
               "subdomain under it and use one to expose your real IP";
    w.Hint = "qv direct rm '" + f.Rule + "'";
    out.push_back(std::move(w));
  }
  return out;
}

namespace internal {

Response JSONResponse(int status, const std::string& json) {
  return {status, "application/json", json + "\n", {}};
}

Response Answer(int status, const std::string& st, const std::string& error, const std::string& state) {
  return JSONResponse(status, status::ControlResponseJSON({st, error, state}));
}

namespace {

Response MethodNotAllowed() {
  return Answer(405, "error", "method not allowed", "");
}
Response Unavailable(const std::string& text) {
  return Answer(501, "error", text, "");
}
// A request without a peer counts as an unidentified caller, which the checks below refuse.
Caller PeerOf(const Request& r) {
  return r.Peer ? IdentifyCaller(*r.Peer) : Caller{};
}

}  // namespace

// Fills in the engine, lock and clock so that the handlers can use them without null checks. A
// lock from the options is shared with whoever else holds it; otherwise these routes get one of
// their own.
Routes::Routes(Options opts, int pid) : opts_(std::move(opts)), pid_(pid) {
  if (!opts_.Engine) opts_.Engine = NewIdleEngine();
  lock_ = opts_.Lock ? opts_.Lock : std::make_shared<std::mutex>();
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
}

// On false, *out holds the refusal and the handler must return it at once; on true, *out is
// untouched. The method is tested first, so a GET gets 405 even from a caller who would fail the
// root check.
bool Routes::RequireRootPost(const Request& r, Response* out) {
  if (r.Method != "POST") {
    *out = MethodNotAllowed();
    return false;
  }
  Caller c = PeerOf(r);
  if (!c.Known || !c.Root) {
    *out = Answer(403, "error", "this command needs root (sudo)", "");
    return false;
  }
  return true;
}

bool Routes::RequireOwnerOrRoot(const Request& r, Response* out) {
  if (r.Method != "POST") {
    *out = MethodNotAllowed();
    return false;
  }
  return RequireOwnerPeer(r, out);
}

// Tests only who is calling, not the method, so that Handle can also use it for its GET routes.
bool Routes::RequireOwnerPeer(const Request& r, Response* out) {
  if (!OwnerOrRoot(PeerOf(r), opts_.OwnerUID)) {
    *out = Answer(403, "error", "this command needs root or the owner", "");
    return false;
  }
  return true;
}

// Asks each optional source in turn and leaves defaults where one is absent. It takes no control
// lock, and it leaves MutationState to Status, since Explain builds on this report too.
status::Report Routes::Report() {
  status::Report rep;
  tunnel::Stats ts = opts_.TunnelStats ? opts_.TunnelStats() : tunnel::Stats{};
  TransportLabels labels = opts_.TransportInfo ? opts_.TransportInfo() : TransportLabels{};
  status::RuntimeState rt = opts_.Runtime ? opts_.Runtime() : status::RuntimeState{};
  auto peak = meter_.PeakBPS(opts_.Now());
  if (opts_.Counters) rep.Counters = opts_.Counters->Snapshot();
  if (opts_.RuleHistory) rep.RuleHistory = opts_.RuleHistory();
  if (peak.Found) {
    rep.PeakBPS = peak.BPS;
    rep.PeakAt = peak.At;
  }
  rep.ConfigPath = rt.ConfigPath;
  // The host from the runtime state wins; the configured one is used while that is empty.
  rep.Server = rt.ServerHost.empty() ? opts_.Server : rt.ServerHost;
  rep.TransportDigest = rt.TransportDigest;
  rep.SocksAddr = opts_.SocksAddr ? opts_.SocksAddr() : "";
  rep.TunnelHealthy = ts.Up;
  rep.LatencyMS = ts.LatencyMS;
  rep.LatencyRecentMS = ts.RecentLatencyMS;
  rep.LatencyRecentSpanS = std::chrono::duration_cast<std::chrono::seconds>(ts.RecentLatencySpan).count();
  rep.Restarts = ts.Restarts;
  rep.Mode = opts_.Mode;
  rep.UDPMode = opts_.UDPMode;
  rep.UDPNote = status::UDPNote(opts_.UDPMode);
  rep.Transport = labels.Current;
  rep.Transports = labels.All;
  rep.UDPTransport = labels.UDP;
  // This assigns the whole list, so it has to come before the lines that append to it.
  if (opts_.NetworkWarnings) rep.Warnings = opts_.NetworkWarnings();
  rep.Warnings.insert(rep.Warnings.end(), opts_.ConfigWarnings.begin(), opts_.ConfigWarnings.end());
  if (auto w = delivery_.Warning()) rep.Warnings.push_back(*w);
  if (opts_.StoppedWorkers)
    if (auto w = opts_.StoppedWorkers()) rep.Warnings.push_back(*w);
  return rep;
}

// Feeds the meter from which Report reads its peak; without counters there is nothing to sample.
void Routes::SampleThroughput() {
  if (!opts_.Counters) return;
  auto s = opts_.Counters->Snapshot();
  meter_.Observe(opts_.Now(), s.BytesUp, s.BytesDown);
}

void Routes::SampleDelivery(bool judge) {
  if (!opts_.Counters) return;
  auto s = opts_.Counters->Snapshot();
  delivery_.Observe(s.Proxy, s.ProxyFailed, judge);
}

Response Routes::Status(const Request& r) {
  if (r.Method != "GET") return MethodNotAllowed();
  auto rep = Report();
  rep.MutationState = opts_.Engine->State();
  return JSONResponse(200, status::ReportJSON(rep));
}

Response Routes::Runtime(const Request& r) {
  if (r.Method != "GET") return MethodNotAllowed();
  return JSONResponse(200,
                      status::RuntimeStateJSON(opts_.Runtime ? opts_.Runtime() : status::RuntimeState{}));
}

// Serves both commit and rollback. The state is read under the same lock as the action, so the
// answer cannot show a change that another request armed in between.
Response Routes::Commit(const Request& r, bool rollback) {
  Response out;
  if (!RequireOwnerOrRoot(r, &out)) return out;
  base::Error err;
  std::string state;
  {
    std::lock_guard lk(*lock_);
    err = rollback ? opts_.Engine->Rollback() : opts_.Engine->Commit();
    state = opts_.Engine->State();
  }
  if (base::Is(err, ErrNotArmed))
    return Answer(409, "error", rollback ? "nothing to rollback" : "nothing to commit", state);
  if (err) return Answer(500, "error", err.Message(), state);
  return Answer(200, rollback ? "reverted" : "committed", "", state);
}

namespace {

// The link of a request body; empty when the body is not a JSON object with a text link.
std::string BodyText(const std::string& body, const char* key) {
  auto j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return "";
  auto it = j->find(key);
  // A missing or non-text value looks the same as an empty one. For "link" that leads to a 400,
  // but for "udp" SetServer goes on as if none was given.
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const char* const kAlreadyArmed = "there is already a change waiting to be confirmed";

Response AlreadyArmed() {
  return Answer(409, "error", kAlreadyArmed, "armed");
}

}  // namespace

// Arms a prepared change (under the control lock) and answers with the state read right after.
Response Routes::Arm(const Change& change) {
  base::Error err = opts_.Engine->Arm(change.Apply, change.Undo);
  std::string state = opts_.Engine->State();
  if (!err) return Answer(200, "armed", "", state);
  // The routes test for "armed" before they prepare anything, but the engine has the last word,
  // and its refusal gets the same 409 text.
  if (base::Is(err, ErrAlreadyArmed)) return Answer(409, "error", kAlreadyArmed, state);
  return Answer(500, "error", err.Message(), state);
}

Response Routes::SetTransport(const Request& r) {
  Response out;
  if (!RequireRootPost(r, &out)) return out;
  std::string link = BodyText(r.Body, "link");
  if (link.empty()) return Answer(400, "error", "the link is missing", "");
  // Held from the state check until Arm returns, so no other route can arm a change between the
  // two.
  std::lock_guard lk(*lock_);
  if (opts_.Engine->State() == "armed") return AlreadyArmed();
  if (!opts_.Mutator) return Unavailable("transport change unavailable: this Core has no live-change handler");
  auto prepared = opts_.Mutator->SetTransport(base::Context::Background(), link);
  if (!prepared.ok()) return Answer(400, "error", prepared.error().Message(), "");
  return Arm(*prepared);
}

Response Routes::SetServer(const Request& r) {
  Response out;
  if (!RequireRootPost(r, &out)) return out;
  std::string link = BodyText(r.Body, "link");
  std::string udp = BodyText(r.Body, "udp");
  if (link.empty()) return Answer(400, "error", "the link is missing", "");
  std::lock_guard lk(*lock_);
  if (opts_.Engine->State() == "armed") return AlreadyArmed();
  if (!opts_.Mutator) return Unavailable("server switch unavailable: this Core has no live-change handler");
  bool bypassChanged = false;
  // Runs before anything is prepared, so a failure here ends the request with nothing armed. The
  // udp link is passed along only when there is one.
  if (opts_.RefreshBypass) {
    std::vector<std::string> links{link};
    if (!udp.empty()) links.push_back(udp);
    auto changed = opts_.RefreshBypass(base::Context::Background(), links);
    if (!changed.ok())
      return Answer(500, "error",
                    "refreshing the bypass failed, so the switch was refused: " + changed.error().Message(),
                    "");
    bypassChanged = *changed;
  }
  auto server = opts_.Mutator->SetServer(base::Context::Background(), link, udp);
  if (!server.ok()) return Answer(400, "error", server.error().Message(), "");
  if (!bypassChanged) return Arm(*server);
  // New server addresses need their routes around the TUN before the transport moves.
  auto recapture = opts_.Mutator->Rehijack(base::Context::Background());
  if (!recapture.ok()) return Answer(500, "error", recapture.error().Message(), "");
  // The order matters: the recapture is applied before the server change and undone after it.
  return Arm(ComposeMutations(*recapture, *server));
}

// Arms the same kind of recapture that SetServer puts in front of a server change, but alone, and
// the owner may ask for it as well as root.
Response Routes::Rehijack(const Request& r) {
  Response out;
  if (!RequireOwnerOrRoot(r, &out)) return out;
  std::lock_guard lk(*lock_);
  if (opts_.Engine->State() == "armed") return AlreadyArmed();
  if (!opts_.Mutator)
    return Unavailable("route re-capture unavailable: this Core has no live-change handler");
  auto prepared = opts_.Mutator->Rehijack(base::Context::Background());
  if (!prepared.ok()) return Answer(400, "error", prepared.error().Message(), "");
  return Arm(*prepared);
}

// Never under the control lock: a reconnect may run while a change is armed, and the
// transport slot serialises it with every other swap.
Response Routes::Reconnect(const Request& r) {
  Response out;
  if (!RequireOwnerOrRoot(r, &out)) return out;
  if (!opts_.Mutator) return Unavailable("reconnect unavailable: this Core has no live-change handler");
  if (auto err = opts_.Mutator->Reconnect(base::Context::Background()))
    return Answer(500, "error", err.Message(), "");
  return Answer(200, "ok", "", "reconnected");
}

// Calls the reload function inside the request and takes no control lock here. Nothing is armed,
// so no commit has to follow.
Response Routes::Reload(const Request& r) {
  Response out;
  if (!RequireOwnerOrRoot(r, &out)) return out;
  if (!opts_.Reload) return Unavailable("reload is not available");
  if (auto err = opts_.Reload()) return Answer(500, "error", err.Message(), "");
  return Answer(200, "ok", "", "reloaded");
}

// The caller must name the process it means to stop, so a request meant for an earlier Core gets a
// 409 instead of stopping its successor.
Response Routes::Shutdown(const Request& r) {
  Response out;
  if (!RequireRootPost(r, &out)) return out;
  int64_t expected = 0;
  auto j = base::ParseJson(r.Body);
  if (j.ok() && j->is_object()) {
    auto it = j->find("expected_pid");
    // A missing field, or one such as "123" sent as text, leaves expected at 0 and is refused
    // below.
    if (it != j->end() && it->is_number_integer()) expected = it->get<int64_t>();
  }
  if (expected <= 0) return Answer(400, "error", "expected_pid is required", "");
  if (expected != pid_)
    return Answer(409, "error", base::Sprintf("expected PID %d does not match Core PID %d", expected, pid_),
                  "");
  if (!opts_.Shutdown) return Unavailable("cooperative shutdown unavailable");
  out = Answer(200, "ok", "", "shutting_down");
  // The stop waits for AfterWrite, so that the answer is written before shutdown begins. The once
  // flag keeps a second accepted request from calling Shutdown again.
  out.AfterWrite = [this] { std::call_once(shutdownOnce_, [this] { opts_.Shutdown(); }); };
  return out;
}

// Paths must match exactly, with the query already split off into r.Query. An unknown path gets a
// plain text 404, unlike the JSON refusals of the routes.
Response Routes::Handle(const Request& r) {
  const std::string& p = r.Path;
  Response out;
  if (p == "/v0/status") return Status(r);
  if (p == "/v0/runtime") return Runtime(r);
  if (p == "/v0/capabilities") {
    if (r.Method != "GET") return MethodNotAllowed();
    return JSONResponse(200, R"({"safe_reconnect":true})");
  }
  if (p == "/v0/commit") return Commit(r, false);
  if (p == "/v0/rollback") return Commit(r, true);
  if (p == "/v0/transport") return SetTransport(r);
  if (p == "/v0/server") return SetServer(r);
  if (p == "/v0/reconnect") return Reconnect(r);
  if (p == "/v0/path-recovery") return PathRecovery(r);
  if (p == "/v0/rehijack") return Rehijack(r);
  if (p == "/v0/reload") return Reload(r);
  if (p == "/v0/apps" || p == "/v0/apps/fanout" || p == "/v0/explain") {
    if (r.Method != "GET") return MethodNotAllowed();
    // Explain does not check its caller, so this test has to stay in front of it.
    if (!RequireOwnerPeer(r, &out)) return out;
    if (p == "/v0/apps") return Apps(r);
    // This platform attaches no fan-out counter to the buffer.
    if (p == "/v0/apps/fanout") return Unavailable("app fanout counting unavailable");
    return Explain(r);
  }
  if (p == "/v0/probe") {
    // Probe has no check of method or caller either and relies on this one.
    if (!RequireOwnerOrRoot(r, &out)) return out;
    return Probe(r);
  }
  if (p == "/v0/blob-via") return BlobVia(r);
  if (p == "/v0/shutdown") return Shutdown(r);
  return {404, "text/plain; charset=utf-8", "404 page not found\n", {}};
}

// Wraps the repairs from the options for use outside the request handlers. The hooks capture this,
// so the Routes object must outlive them. A repair that was not supplied gives an error naming it.
Hooks Routes::MakeHooks() {
  Hooks h;
  h.RefollowServerBypass = [this](const base::Context& ctx,
                                  const std::vector<std::string>& links) -> RefollowResult {
    // No lock is taken around this repair: it locks for itself, and a std::mutex locked twice by
    // one thread can deadlock.
    if (!opts_.Repair.RefollowServerBypass) return {RefollowOutcome::kNotAttempted, repairNotWired("server bypass refollow")};
    return opts_.Repair.RefollowServerBypass(ctx, links);  // takes the lock itself
  };
  h.ReassertRoutes = [this](const base::Context& ctx) -> base::Error {
    // Held for the whole repair, so routes are not reasserted while a request is preparing,
    // arming, committing or rolling back a change.
    std::lock_guard lk(*lock_);
    if (!opts_.Repair.ReassertRoutes) return repairNotWired("route reassert");
    return opts_.Repair.ReassertRoutes(ctx);
  };
  h.ReinstallRoutesIfNotReady = [this](const base::Context& ctx, std::function<bool()> ready) -> base::Error {
    std::lock_guard lk(*lock_);
    if (!opts_.Repair.ReinstallRoutesIfNotReady) return repairNotWired("routes-ready reinstall");
    // If the repair calls ready before it returns, the control lock is held at that moment, so
    // ready must not try to take it.
    return opts_.Repair.ReinstallRoutesIfNotReady(ctx, std::move(ready));
  };
  h.RefreshRouterServerList = [this](const base::Context& ctx,
                                     const std::vector<std::string>& links) -> base::Error {
    std::lock_guard lk(*lock_);
    if (!opts_.Repair.RefreshRouterServerList) return repairNotWired("router server list refresh");
    return opts_.Repair.RefreshRouterServerList(ctx, links);
  };
  return h;
}

}  // namespace internal
}  // namespace qv::control
