#include "guardian/daemon/wiring.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/coreapi/coreapi.h"
#include "guardian/barrier/barrier.h"
#include "guardian/health/health.h"
#include "guardian/hooks/hooks.h"
#include "guardian/localapi/rules_route.h"
#include "guardian/throughput/throughput.h"
#include "host/winfw/winfw.h"
#include "platform/paths/paths.h"

namespace qv::daemon {

namespace api = guardianapi;

config::Config loadGuardianConfigOrDefault(const std::string& path) {
  auto data = base::ReadFile(path);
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
  o.ClearCoreResidue = [] {
    if (base::Error e = winfw::DisableCrashFloor())
      base::Logf("guardian_core_residue_clear_failed err=%v", e);
  };
  o.CoreVersion = "v0.5.22";
  auto h = std::make_shared<health::HealthChecker>();
  h->DNSInsideTUN = opts.DNSListen.empty();
  o.Health = h;
  o.Barrier = barrier::NewBarrier();
  o.DNS = hooks::newPlatformDNSManager("");
  o.BarrierContext.BlockIPv6 = true;
  o.BarrierContext.RouterMode = cfg.Mode == "router";
  o.gatewayProvider = [](const base::Context& ctx) { return barrier::DiscoverDefaultGateway(ctx); };
  o.AdoptAcrossVersions = true;
  o.RouterModeHook = hooks::routerModeHookFrom(opts.ConfigPath, cfg.Mode == "router");
  o.ReleaseRouterGuard = [] { return base::Error{}; };
  o.BarrierFloorPresent = [] { return winfw::BarrierInstalled(); };
  o.Legacy = opts.Legacy;
  return o;
}

localapi::LocalAPIOptions localAPIOptionsFor(const DaemonOptions& opts, bool coreOutlivesGuardian) {
  localapi::LocalAPIOptions o;
  o.OwnerUID = opts.LocalAPIOwnerUID;
  o.CoreDNSInsideTUN = opts.DNSListen.empty();
  o.GuardianVersion = "v0.5.22";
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

template <class T>
T Field(const nlohmann::json& j, const char* key, T def = T{}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return def;
  }
}

// A counter of the report, top-level or in its connection counters.
int64_t Counter(const nlohmann::json& j, const char* key) {
  if (j.contains(key)) return Field<int64_t>(j, key);
  for (const char* nest : {"stats", "conns", "counters"})
    if (auto it = j.find(nest); it != j.end() && it->is_object()) return Field<int64_t>(*it, key);
  return 0;
}

}  // namespace

api::CoreRuntime coreRuntimeFrom(const std::string& reportJSON,
                                 const base::Result<coreapi::RuntimeState>& runtime) {
  api::CoreRuntime c;
  c.Reachable = true;
  nlohmann::json j = nlohmann::json::parse(reportJSON, nullptr, false);
  if (j.is_object()) {
    c.TunnelHealthy = Field<bool>(j, "tunnel_healthy");
    c.LatencyMS = Field<int64_t>(j, "latency_ms");
    c.LatencyRecentMS = Field<std::vector<int64_t>>(j, "latency_recent_ms");
    c.ProxyConns = Counter(j, "proxy");
    c.DirectConns = Counter(j, "direct");
    c.BytesUp = Counter(j, "bytes_up");
    c.BytesDown = Counter(j, "bytes_down");
    c.Server = Field<std::string>(j, "server");
    c.Transport = Field<std::string>(j, "transport");
    c.UDPMode = Field<std::string>(j, "udp_mode");
    c.UDPTransport = Field<std::string>(j, "udp_transport");
  }
  if (runtime.ok()) {
    c.DNSUpstream = hooks::ResolverLabel(runtime->dns_upstream, hooks::chinaResolverPredicate());
    c.RoutesInstalled = runtime->routes_installed;
    c.DNSListening = runtime->dns_listening;
    c.UDPRequired = runtime->udp_required;
    c.UDPReady = runtime->udp_ready;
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
    o.TunnelHealthy = rt->tunnel_healthy ? Tri::True : Tri::False;
    o.CaptureOK = rt->routes_installed ? Tri::True : Tri::False;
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
    throughput::recordThroughputOnce(configPath, history, [](const base::Context& ctx) {
      return coreapi::FetchStatusReportJSON(ctx, coreapi::DefaultSocketPath());
    });
  };
}

}  // namespace qv::daemon
