#include "guardian/daemon/wiring_internal.h"

#include <map>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "core/capture/step.h"
#include "core/coreapi/coreapi.h"
#include "core/status/status.h"
#include "guardian/barrier/barrier.h"
#include "guardian/health/health.h"
#include "guardian/hooks/hooks.h"
#include "guardian/localapi/rules_route.h"
#include "guardian/throughput/throughput.h"
#include "host/winfw/winfw.h"
#include "model/yamldoc/yamldoc.h"
#include "platform/paths/paths.h"

namespace qv::daemon {

namespace api = guardianapi;

config::Config loadGuardianConfigOrDefault(const std::string& path) {
  auto data = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  if (!data.ok()) return config::Config{};
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return config::Config{};
  return *cfg;
}

manager::ManagerOptions managerOptionsFor(const config::Config& cfg, const DaemonOptions& opts,
                                          std::shared_ptr<state::Store> store,
                                          std::shared_ptr<corerunner::ExecCoreRunner> runner) {
  manager::ManagerOptions o;
  o.Store = store;
  o.MigrateLegacyUpgradeIntent = [store](base::Time now) { return store->MigrateLegacyUpgradeIntent(now); };
  o.Runner = runner;
  o.Scanner = runner;
  o.ClearCoreResidue = [] { capture::RemoveHijackResidue(); };
  o.CoreVersion = base::kVersion;
  auto h = std::make_shared<health::HealthChecker>();
  h->DNSInsideTUN = opts.DNSListen.empty();
  o.Health = h;
  o.Barrier = barrier::NewBarrier();
  o.DNS = hooks::NewPlatformDNSManager("");
  o.BarrierContext.BlockIPv6 = true;
  o.BarrierContext.RouterMode = cfg.Mode == "router";
  o.GatewayProvider = [](const base::Context& ctx) { return barrier::DiscoverDefaultGateway(ctx); };
  o.AdoptAcrossVersions = true;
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
  // The versioned runtime layout belongs to another platform: nothing is recorded here.
  o.RuntimeVersion = [] { return std::string(); };
  o.CoreOutlivesGuardian = coreOutlivesGuardian;
  o.CoreRuntime = fetchCoreRuntime;
  o.UpdateCheck = opts.UpdateCheck;
  o.ConfigPath = opts.ConfigPath;
  o.ReloadRules = [] { return localapi::ReloadCoreRulesAt(coreapi::DefaultSocketPath()); };
  o.RuleOriginsPath = platform::StateDir() + "/rule-origins.json";
  return o;
}

namespace {

// The kind of a rule outcome the status shows: only the user's own rules count.
std::string RuleKind(const std::string& source) {
  if (source == "user_proxy" || source == "user_proxy_ip") return "proxy";
  if (source == "user_direct" || source == "user_direct_ip") return "direct";
  return "";
}

bool HistoryUsable(const status::Report& r) {
  return r.RuleHistory && r.RuleHistory->SkipReason.empty() && !r.RuleHistory->Overflowed;
}

const status::Warning* FirstWarning(const status::Report& r, const char* name,
                                    const std::function<bool(const status::Warning&)>& has) {
  for (const auto& w : r.Warnings)
    if (w.Name == name && has(w)) return &w;
  return nullptr;
}

}  // namespace

std::vector<api::RuleHit> ruleHitsFrom(const status::Report& r) {
  std::vector<api::RuleHit> out;
  std::map<std::string, size_t> index;  // kind|rule -> position in out
  auto add = [&](const stats::RuleOutcome& o, bool history) {
    std::string kind = RuleKind(o.Source);
    if (kind.empty() || o.Rule.empty()) return;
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
  for (const auto& o : r.Counters.FailingRules()) {
    std::string kind = RuleKind(o.Source);
    if (!kind.empty()) out.push_back(api::FailingRule{kind, o.Rule, o.Attempts, o.Failures});
  }
  return out;
}

api::CoreRuntime coreRuntimeFrom(const std::string& reportJSON,
                                 const base::Result<coreapi::RuntimeState>& runtime) {
  api::CoreRuntime c;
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
  auto rt = coreapi::FetchRuntimeStateContext(ctx, sock);
  return coreRuntimeFrom(*report, rt);
}

reconcile::Observation liveReconcileObservation(const base::Context& ctx) {
  using reconcile::Tri;
  reconcile::Observation o;
  o.ObservedAt = std::chrono::system_clock::now();
  o.NotApplicable = {"dns_managed", "direct_egress"};
  auto rt = coreapi::FetchRuntimeStateContext(ctx, coreapi::DefaultSocketPath());
  if (rt.ok()) {
    o.CoreSocket = Tri::True;
    o.TunnelHealthy = rt->TunnelHealthy ? Tri::True : Tri::False;
    o.CaptureOK = rt->RoutesInstalled ? Tri::True : Tri::False;
  } else {
    o.CoreSocket = Tri::False;
    o.Errors.push_back({"core_socket", rt.error().Message()});
  }
  auto barrier = winfw::BarrierInstalled();
  if (barrier.ok()) {
    o.BarrierPresent = *barrier ? Tri::True : Tri::False;
  } else {
    o.Errors.push_back({"barrier_present", barrier.error().Message()});
  }
  return o;
}

std::function<void()> throughputRecorderFor(const std::string& configPath) {
  if (base::TrimSpace(configPath).empty()) return nullptr;
  std::string history = platform::StateDir() + "/throughput-history.json";
  return [configPath, history] {
    throughput::RecordThroughputOnce(configPath, history, [](const base::Context& ctx) {
      return coreapi::FetchStatusReportJSON(ctx, coreapi::DefaultSocketPath());
    });
  };
}

}  // namespace qv::daemon
