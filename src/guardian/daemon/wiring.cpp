/*
 * Builds the option structs and callbacks that the Guardian's parts run on, and turns the Core's
 * answers into the runtime section of the Guardian's status. The bypass and transport callbacks
 * keep only the configuration path and read the file again at each call, while router mode and the
 * reporter's settings are fixed when the options are built. Core data takes one path:
 * fetchCoreRuntime asks over the control socket, coreRuntimeFrom decodes and joins the answers,
 * and ruleHitsFrom and failingRulesFrom pick out the user's own rules. A file that cannot be read
 * or parsed ends as an empty value or a false flag.
 */
#include "guardian/daemon/wiring_internal.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/atomic_file.h"
#include "base/bounded_thread.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "install/runtimedir/runtimedir.h"
#include "core/bypass/bypass.h"
#include "core/capture/step.h"
#include "core/coreapi/coreapi.h"
#include "core/status/status.h"
#include "diag/observe/observe.h"
#include "diag/report/store.h"
#include "guardian/barrier/barrier.h"
#include "guardian/daemon/daemon_testing.h"
#include "guardian/health/health.h"
#include "guardian/hooks/hooks.h"
#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/localapi/diag_routes.h"
#include "guardian/localapi/rules_route.h"
#include "guardian/servermove/servermove.h"
#include "guardian/throughput/throughput.h"
#include "host/winfw/winfw.h"
#include "outbound/tunnel/kinds.h"
#include "model/yamldoc/yamldoc.h"
#include "platform/paths/paths.h"

namespace qv::daemon {

namespace api = guardianapi;

config::Config loadGuardianConfigOrDefault(const std::string& path) {
  auto data = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  // A failed read and a failed parse give the same empty Config, so a caller cannot tell a missing
  // file from a broken one.
  if (!data.ok()) return config::Config{};
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return config::Config{};
  return *cfg;
}

namespace {

// A literal as itself (IPv4-mapped ones plain), a name as its IPv4 addresses; none when
// the lookup fails or takes longer than the bound.
std::vector<base::IPAddr> BoundedIPv4Lookup(const std::string& host,
                                            std::chrono::steady_clock::time_point until) {
  // A literal needs no resolver and no thread. It may be IPv6; the limit to IPv4 below holds for
  // names only.
  if (auto ip = base::IPAddr::Parse(host)) return {ip->Unmap()};
  // Shared with the lookup thread, because getaddrinfo cannot be cancelled and may still run after
  // this function has returned. The thread therefore captures host and this pointer by value and
  // must not touch the caller's stack.
  auto found = std::make_shared<std::pair<std::mutex, std::vector<base::IPAddr>>>();
  base::BoundedThread lookup([host, found] {
    addrinfo hints{};
    // AF_INET makes each ai_addr a sockaddr_in, which the cast below relies on. SOCK_STREAM keeps
    // getaddrinfo from listing an address once per socket type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return;
    std::vector<base::IPAddr> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      auto ip = base::IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
      // Repeated addresses are dropped and the resolver's order is kept.
      if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    freeaddrinfo(res);
    // The list is built in a local and moved in at the end, so the lock is not held during the
    // lookup and a reader sees no half-filled list.
    std::lock_guard lk(found->first);
    found->second = std::move(out);
  });
  // On a timeout the answer is empty, even if the thread stores its list a moment later.
  if (!lookup.JoinUntil(until, found)) return {};
  std::lock_guard lk(found->first);
  return found->second;
}

}  // namespace

std::function<std::pair<std::vector<std::string>, bool>(const base::Context&)> configuredServerBypassFor(
    const std::string& configPath) {
  return [configPath](const base::Context& ctx) -> std::pair<std::vector<std::string>, bool> {
    auto data = base::ReadFile(configPath);
    if (!data.ok()) return {{}, false};
    auto cfg = config::Parse(*data);
    if (!cfg.ok()) return {{}, false};
    // Holds ctx by reference, so it is good only for the duration of this call.
    auto lookup = [&ctx](const std::string& host) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      // The nearer limit wins: with 1 s left on ctx, the lookup gets 1 s and not 3. The 3 s start
      // anew for each host, so only the deadline of ctx can bound the list as a whole.
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      return BoundedIPv4Lookup(host, until);
    };
    auto list = bypass::ConfiguredServerBypass(*cfg, lookup);
    // An empty list counts as a failure, so true comes with at least one entry.
    if (!list.ok() || list->empty()) return {{}, false};
    return {*list, true};
  };
}

std::function<std::pair<manager::ConfiguredTransportRecord, bool>()> configuredTransportFor(
    const std::string& configPath) {
  return [configPath]() -> std::pair<manager::ConfiguredTransportRecord, bool> {
    auto data = base::ReadFile(configPath);
    if (!data.ok()) return {{}, false};
    auto cfg = config::Parse(*data);
    if (!cfg.ok()) return {{}, false};
    const std::string link(base::TrimSpace(cfg->Server));
    // The link comes from Server, so an empty Transports list passes as well as a single entry; a
    // blank link or a second transport gives no record.
    if (link.empty() || cfg->Transports.size() > 1) return {{}, false};
    manager::ConfiguredTransportRecord r;
    // A link whose host cannot be read still gives a record, with Host left empty.
    if (auto host = tunnel::ServerHost(link); host.ok()) r.Host = std::string(base::TrimSpace(*host));
    // The Core runs the UDP transport link only in the proxy mode, and names its
    // transports by what it runs.
    const std::string udp = cfg->UDP.Mode == "proxy" ? cfg->UDP.Transport : "";
    // Digest covers the link and the UDP transport, PrimaryDigest the link alone. Outside proxy
    // mode udp is empty and both calls get the same arguments.
    r.Digest = config::TransportDigest(link, udp);
    r.PrimaryDigest = config::TransportDigest(link, "");
    // Needs r.Digest, so it comes after it. A saved move is attached only if it matches both the
    // current entry and this digest; one that belongs to another configuration is left out.
    if (auto move = servermove::LoadServerAddressMove(configPath); move && move->Matches(cfg->Current, r.Digest))
      r.PendingMove = std::move(move);
    return {r, true};
  };
}

manager::ManagerOptions managerOptionsFor(const config::Config& cfg, const DaemonOptions& opts,
                                          std::shared_ptr<state::Store> store,
                                          std::shared_ptr<corerunner::ExecCoreRunner> runner) {
  manager::ManagerOptions o;
  // One store fills both store roles here, and one runner is both Runner and Scanner below, so the
  // two sides of each pair work on the same object. The migration callback holds its own reference
  // to the store.
  o.Store = store;
  o.UpdateStore = store;
  o.MigrateLegacyUpgradeIntent = [store](base::Time now) { return store->MigrateLegacyUpgradeIntent(now); };
  o.Runner = runner;
  o.Scanner = runner;
  o.ClearCoreResidue = [] { capture::RemoveHijackResidue(); };
  o.CoreVersion = base::kVersion;
  auto h = std::make_shared<health::HealthChecker>();
  // The same test on DNSListen sets CoreDNSInsideTUN in localAPIOptionsFor. Change both together,
  // or the health checker and the local API will disagree about where DNS runs.
  h->DNSInsideTUN = opts.DNSListen.empty();
  o.Health = h;
  o.Barrier = barrier::NewBarrier();
  o.DNS = hooks::NewPlatformDNSManager("");
  o.BarrierContext.BlockIPv6 = true;
  o.BarrierContext.RouterMode = cfg.Mode == "router";
  o.GatewayProvider = [](const base::Context& ctx) { return barrier::DiscoverDefaultGateway(ctx); };
  o.AdoptAcrossVersions = true;
  o.ConfiguredServerBypass = configuredServerBypassFor(opts.ConfigPath);
  o.ConfiguredTransport = configuredTransportFor(opts.ConfigPath);
  o.RouterModeHook = hooks::RouterModeHookFrom(opts.ConfigPath, cfg.Mode == "router");
  o.ReleaseRouterGuard = [] { return base::Error{}; };
  o.BarrierFloorPresent = [] { return winfw::BarrierInstalled(); };
  o.Legacy = opts.Legacy;
  return o;
}

localapi::LocalAPIOptions localAPIOptionsFor(const DaemonOptions& opts, bool coreOutlivesGuardian) {
  localapi::LocalAPIOptions o;
  o.OwnerUID = opts.LocalAPIOwnerUID;
  o.CoreDNSInsideTUN = opts.DNSListen.empty();
  o.GuardianVersion = base::kVersion;
  // The versioned runtime layout's version; empty where there is none (the usual case here).
  o.RuntimeVersion = [] { return runtimedir::CurrentVersion(); };
  o.CoreOutlivesGuardian = coreOutlivesGuardian;
  o.CoreRuntime = fetchCoreRuntime;
  o.UpdateCheck = opts.UpdateCheck;
  o.ConfigPath = opts.ConfigPath;
  // The socket path is looked up at each reload, while RuleOriginsPath below is worked out once,
  // here.
  o.ReloadRules = [] { return localapi::ReloadCoreRulesAt(coreapi::DefaultSocketPath()); };
  o.RuleOriginsPath = platform::StateDir() + "/rule-origins.json";
  o.LogSources = localapi::GuardianLogSources();
  o.DoctorFacts = doctorfacts::CollectDoctorFacts;
  return o;
}

namespace {

// The kind of a rule outcome the status shows: only the user's own rules count.
std::string RuleKind(const std::string& source) {
  // The _ip sources share a kind with the plain ones, which lets ruleHitsFrom merge them. Any
  // other source gives an empty kind, which callers take as a sign to skip the outcome.
  if (source == "user_proxy" || source == "user_proxy_ip") return "proxy";
  if (source == "user_direct" || source == "user_direct_ip") return "direct";
  return "";
}

bool HistoryUsable(const status::Report& r) {
  // Also published as RuleHistoryUsable, so that a reader can tell a total of 0 from a total that
  // could not be had.
  return r.RuleHistory && r.RuleHistory->SkipReason.empty() && !r.RuleHistory->Overflowed;
}

// Returns a pointer into r.Warnings, valid only while r lives unchanged. The predicate lets a
// caller pass over a warning of the right name that lacks the field it wants.
const status::Warning* FirstWarning(const status::Report& r, const char* name,
                                    const std::function<bool(const status::Warning&)>& has) {
  for (const auto& w : r.Warnings)
    if (w.Name == name && has(w)) return &w;
  return nullptr;
}

}  // namespace

// Current counters go in first and history second, so a rule known only from history comes after
// those in the counters. For example, counters with user_proxy "a" at 2 attempts and user_proxy_ip
// "a" at 1, and a history with user_proxy "a" at 10, give one proxy entry with Attempts 3 and
// Total 10.
std::vector<api::RuleHit> ruleHitsFrom(const status::Report& r) {
  std::vector<api::RuleHit> out;
  std::map<std::string, size_t> index;  // kind|rule -> position in out
  auto add = [&](const stats::RuleOutcome& o, bool history) {
    std::string kind = RuleKind(o.Source);
    if (kind.empty() || o.Rule.empty()) return;
    // out.size() is the place a new entry will take; for a known key emplace ignores it and
    // returns the stored place. Positions are kept rather than pointers because push_back may move
    // the entries.
    auto [it, fresh] = index.emplace(kind + "|" + o.Rule, out.size());
    if (fresh) out.push_back(api::RuleHit{kind, o.Rule, 0, 0});
    auto& hit = out[it->second];
    (history ? hit.Total : hit.Attempts) += o.Attempts;
  };
  for (const auto& o : r.Counters.Rules) add(o, false);
  if (HistoryUsable(r))
    for (const auto& o : r.RuleHistory->Rules) add(o, true);
  return out;
}

std::vector<api::FailingRule> failingRulesFrom(const status::Report& r) {
  std::vector<api::FailingRule> out;
  // Keeps the order FailingRules() gives. Unlike ruleHitsFrom it merges nothing, so a user_proxy
  // and a user_proxy_ip outcome with the same text stay two entries.
  for (const auto& o : r.Counters.FailingRules()) {
    std::string kind = RuleKind(o.Source);
    if (!kind.empty()) out.push_back(api::FailingRule{kind, o.Rule, o.Attempts, o.Failures});
  }
  return out;
}

api::CoreRuntime coreRuntimeFrom(const std::string& reportJSON,
                                 const base::Result<coreapi::RuntimeState>& runtime) {
  api::CoreRuntime c;
  // Set before decoding: having the report's text at all means that the Core answered.
  c.Reachable = true;
  if (auto rep = status::DecodeReport(reportJSON); rep.ok()) {
    const status::Report& r = *rep;
    c.TunnelHealthy = r.TunnelHealthy;
    c.LatencyMS = r.LatencyMS;
    c.LatencyRecentMS = r.LatencyRecentMS;
    c.ProxyConns = r.Counters.Proxy;
    c.DirectConns = r.Counters.Direct;
    c.BytesUp = r.Counters.BytesUp;
    c.BytesDown = r.Counters.BytesDown;
    c.Server = r.Server;
    c.Transport = r.Transport;
    c.UDPMode = r.UDPMode;
    c.UDPTransport = r.UDPTransport;
    c.RuleHits = ruleHitsFrom(r);
    c.RuleHistoryUsable = HistoryUsable(r);
    c.FailingRules = failingRulesFrom(r);
    // Apps and AppDetails are searched for separately, each in the first warning that has them, so
    // the two lists may come from different warnings.
    if (auto* w = FirstWarning(r, "connections_bypassing_qv", [](const auto& w) { return !w.Apps.empty(); }))
      c.BypassingApps = w->Apps;
    if (auto* w =
            FirstWarning(r, "connections_bypassing_qv", [](const auto& w) { return !w.AppDetails.empty(); }))
      for (const auto& a : w->AppDetails)
        c.BypassingAppDetails.push_back(
            api::BypassingApp{a.Name, a.Bundle, a.Connections, a.OutsideSince, a.UID});
    if (auto* w = FirstWarning(r, "connections_settling_outside_qv", [](const auto&) { return true; }))
      c.SettlingConnections = w->Count;
  } else {
    base::Logf("guardian_core_report_unreadable err=%v", rep.error());
  }
  // Independent of the report, so these fields are filled even when the report could not be
  // decoded.
  if (runtime.ok()) {
    c.DNSUpstream = hooks::ResolverLabel(runtime->DNSUpstream, hooks::ChinaResolverPredicate());
    c.RoutesInstalled = runtime->RoutesInstalled;
    c.DNSListening = runtime->DNSListening;
    c.UDPRequired = runtime->UDPRequired;
    c.UDPReady = runtime->UDPReady;
  }
  return c;
}

base::Result<api::CoreRuntime> fetchCoreRuntime(const base::Context& ctx) {
  std::string sock = coreapi::DefaultSocketPath();
  auto report = coreapi::FetchStatusReportJSON(ctx, sock);
  if (!report.ok()) return report.error();
  // A failure here is handed on inside rt and does not fail the call. The two answers are fetched
  // one after the other and may describe slightly different moments.
  auto rt = coreapi::FetchRuntimeStateContext(ctx, sock);
  return coreRuntimeFrom(*report, rt);
}

reconcile::Observation liveReconcileObservation(const base::Context& ctx) {
  auto [octx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  reconcile::Observation o = observe::Observe(octx, observe::LiveDeps(coreapi::DefaultSocketPath()));
  // Observe works on octx, so the cancel has to wait until it has returned.
  cancel({});
  return o;
}

std::shared_ptr<reporter::Reporter> failureReporterFor(
    const DaemonOptions& opts, std::function<std::optional<guardianapi::Status>()> status) {
  // An unreadable or invalid configuration is the default one: reporting on.
  config::Config cfg = loadGuardianConfigOrDefault(opts.ConfigPath);
  reporter::ReporterOptions ro;
  // Read once: a later edit of the reporting settings in the file does not reach this reporter.
  ro.Enabled = cfg.ReportsEnabled();
  ro.Endpoint = cfg.ReportsEndpoint;
  ro.Dir = report::DefaultDir();
  ro.InstallID = reporter::LoadOrCreateInstallID(platform::StateDir() + "/install-id");
  ro.Version = base::kVersion;
  ro.OS = "windows";
  ro.Arch = "amd64";
  ro.Protected = [status] {
    auto s = status();
    return s && s->ProtectionState == "protected";
  };
  ro.LogWindow = [](base::Time from, base::Time to) {
    std::string dir = platform::ProgramDataDir();
    return report::LogWindow({{"guardian", dir + "/qv-guard.err.log"}, {"core", dir + "/qv.log"}}, from, to,
                             40960);
  };
  // Without a status the doctor still runs, on an empty one. The path is copied because the
  // callback may run after opts is gone.
  ro.Doctor = [status, configPath = opts.ConfigPath](const base::Context& ctx) {
    auto s = status();
    return doctor::Judge(doctorfacts::CollectDoctorFacts(ctx, configPath, s ? *s : guardianapi::Status{}));
  };
  ro.State = [status] {
    auto s = status();
    if (!s) return std::pair<bool, std::string>{false, ""};
    return std::pair<bool, std::string>{s->Desired == "on", s->ProtectionState};
  };
  // Uploads trust what the usual OpenSSL setting names, as the release downloads do.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ro.CAFile = f;
  // Shorter waits for the after picture and the upload timer, for runs of the real service
  // under test.
  const std::pair<const char*, base::Duration*> waits[] = {{"QV_REPORT_AFTER_DELAY", &ro.AfterDelay},
                                                           {"QV_REPORT_SEND_EVERY", &ro.SendEvery}};
  // An unset, empty, unreadable, zero or negative value leaves the reporter's own wait in place.
  for (auto [name, field] : waits)
    if (const char* v = std::getenv(name); v && *v) {
      auto d = base::ParseDuration(v);
      if (d.ok() && d->count() > 0) *field = *d;
    }
  // Applied after the environment, so a hook that is set wins over SSL_CERT_FILE and
  // QV_REPORT_AFTER_DELAY.
  if (const DaemonTestHooks* th = opts.TestHooks.get()) {
    if (!th->ReportsCAFile.empty()) ro.CAFile = th->ReportsCAFile;
    if (th->ReportAfterDelay != base::Duration::zero()) ro.AfterDelay = th->ReportAfterDelay;
    ro.BeforeAfterPicture = th->BeforeReportAfterPicture;
  }
  return std::make_shared<reporter::Reporter>(std::move(ro));
}

std::function<void()> throughputRecorderFor(const std::string& configPath) {
  // A blank path gives an empty std::function. The caller must test for it, since calling one
  // throws std::bad_function_call.
  if (base::TrimSpace(configPath).empty()) return nullptr;
  std::string history = platform::StateDir() + "/throughput-history.json";
  return [configPath, history] {
    throughput::RecordThroughputOnce(configPath, history, [](const base::Context& ctx) {
      return coreapi::FetchStatusReportJSON(ctx, coreapi::DefaultSocketPath());
    });
  };
}

}  // namespace qv::daemon
