#include "core/supervisor/run.h"

#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "core/apptraffic/apptraffic.h"
#include "core/blobvia/blobvia.h"
#include "core/capture/capture.h"
#include "core/capture/step.h"
#include "core/control/control.h"
#include "core/dataplane/dataplane.h"
#include "core/deadman/deadman.h"
#include "core/diagnose/diagnose.h"
#include "core/domainsplit/domainsplit.h"
#include "core/livechange/livechange.h"
#include "core/overlaybypass/overlaybypass.h"
#include "core/rundns/rundns.h"
#include "core/supervisor/brain.h"
#include "core/supervisor/brain_internal.h"
#include "core/supervisor/capture_wiring_internal.h"
#include "core/supervisor/control_wiring_internal.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/list_refresh_internal.h"
#include "core/supervisor/rule_history_internal.h"
#include "core/supervisor/run_testing.h"
#include "core/supervisor/signals.h"
#include "core/supervisor/transport_internal.h"
#include "core/supervisor/transport_slots_internal.h"
#include "core/supervisor/udp_companion_internal.h"
#include "core/supervisor/workers_internal.h"
#include "core/winplat/winplat.h"
#include "platform/paths/paths.h"

namespace qv::supervisor {

namespace {

// The configuration names Windows paths; on this machine they live under the platform root.
config::Config withMachinePaths(config::Config cfg) {
  auto map = [](std::string& p) {
    if (!p.empty()) p = platform::MapWindowsPath(p);
  };
  map(cfg.DataDir);
  map(cfg.SingboxBin);
  map(cfg.Brook);
  map(cfg.Lists.ChinaDomain);
  map(cfg.Lists.ChinaCIDR);
  return cfg;
}

// One dial bound to the physical interface and one along the machine's ordinary routes,
// as the transport child's own connections go.
base::Error diagnoseMainTransport(const base::Context& ctx, const base::Error& health,
                                  const std::string& link) {
  return diagnose::DiagnoseUnhealthyTunnel(
      ctx, link,
      [] {
        return diagnose::DiagnosisDialWithUnboundRetry(
            winplat::DirectDialer(), std::make_shared<netconn::NetDialer>(base::Duration::zero()));
      },
      health);
}

}  // namespace

std::string modeText(const config::Config& cfg, bool global) {
  if (cfg.Mode == "router") return global ? "router-global" : "router";
  return global ? "global" : "split";
}

base::Error Run(const base::Context& ctx, const config::Config& cfg, const Options& opts) {
  return runWith(ctx, cfg, opts, runHooks{});
}

base::Error runWith(const base::Context& ctx, const config::Config& given, const Options& givenOpts,
                    const runHooks& hooks) {
  // Declared first, so that it outlives everything below: once armed it bounds the restore
  // and the release of every part.
  Watchdog ownWatchdog;
  Watchdog& watchdog = hooks.watchdog ? *hooks.watchdog : ownWatchdog;
  const config::Config cfg = withMachinePaths(given);
  Options opts = givenOpts;
  opts.BrookBin = opts.BrookBin.empty() ? "" : platform::MapWindowsPath(opts.BrookBin);

  // 1. Signals end the signal context; the run context is its child.
  SignalSubscription signals(ctx);
  const base::Context& sigCtx = signals.Context();
  auto [runCtx, cancelRun] = base::WithCancel(sigCtx);

  // 2. Mode.
  const bool global = cfg.Global || opts.Global;

  // 3. Routing brain.
  auto brain = buildSplitBrain(cfg, opts);
  if (!brain.ok()) {
    cancelRun({});
    return brain.error();
  }
  base::Logf("routing brain ready: mode=%s china_domain=%d china_cidr=%d", brainModeText(global),
             brain->domainLines, brain->cidrLines);

  // 4. Main transport.
  runTransportLifetime lifetime;
  auto mt = startRunMainTransport(cfg, opts, NewRunTunnelBuilder(cfg, opts), lifetime);
  if (!mt.ok()) {
    cancelRun({});
    return mt.error();
  }

  // 5. From here every return unwinds the ledger.
  base::Runtime runtime({.Threads = 2, .Loops = base::Runtime::LoopsPerMachine()});
  (void)runtime.Start();
  TeardownLedger ledger;
  workerRegistry workers;
  ledger.Push("stop transport", [&lifetime] { lifetime.stop(); });
  auto finish = [&](base::Error err) {
    if (hooks.beforeUnwind) hooks.beforeUnwind(ledger.Names());
    ledger.Unwind();
    cancelRun({});
    workers.join();
    (void)runtime.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    return err;
  };
  auto undo = [&ledger](const std::string& name, std::function<void()> fn) {
    ledger.Push(name, std::move(fn));
  };
  if (hooks.afterLedger)
    if (auto err = hooks.afterLedger(runCtx, ledger, workers)) return finish(err);

  // 6. Main transport readiness and the auxiliary proxy.
  if (auto err = prepareRunMainTransport(runCtx, cfg, *mt, ledger, opts, diagnoseMainTransport))
    return finish(err);

  // 7. DNS.
  rundns::RunDNSDeps dnsDeps{.DirectDialer = winplat::DirectDialer,
                             .ResolveServers = [&cfg] { return resolveRunServerBypass(cfg); },
                             .MachineSplit = domainsplit::MachineDomainSplit,
                             .Overlays = overlaybypass::DetectOverlayTenants(),
                             .Executor = runtime.Io().get_executor(),
                             .RegisterUndo = undo};
  auto dns = rundns::PrepareRunDNS(cfg, opts.DNSListen, dnsDeps);
  if (!dns.ok()) return finish(dns.error());

  // 8. Data plane.
  auto apps = std::make_shared<apptraffic::AppTraffic>(apptraffic::AppTraffic::Options{});
  auto dp = dataplane::PrepareRunDataPlane(cfg, *dns,
                                           {winplat::DirectDialer, brain->router, mt->tunnel,
                                            [live = mt->live] { return live->Healthy(); }, apps, apps});
  if (!dp.ok()) return finish(dp.error());

  // 9. UDP transport.
  auto udpHealthy = attachRunUDPTransport(cfg, *dp->Dialer, *mt->build, lifetime, dns->UDPEnabled);
  if (!udpHealthy.ok()) return finish(udpHealthy.error());

  // 10. TUN and engine.
  auto TUNHandle = dataplane::OpenRunTUN(runtime, cfg, *dp, dns->Server,
                                         {opts.TunName, opts.TunAddr, opts.MTU}, winplat::OpenTUN, undo);
  if (!TUNHandle.ok()) return finish(TUNHandle.error());

  // 11. Mutation engine: its deadline revert takes the control lock, as every change does.
  auto controlLock = std::make_shared<std::mutex>();
  auto engine = std::make_shared<deadman::MutationEngine>(deadman::EngineOptions{.ControlLock = controlLock});
  workers.start(runCtx, "mutation-engine", [engine](const base::Context& c) { engine->Run(c); });

  // 16. Named egresses.
  dataplane::WireRunNamedEgresses(cfg, *dp->Dialer);

  // 12. Overlay relay bypass: its prefixes join the server bypass outside the TUN.
  auto overlayBypass = startRunOverlayBypass(runCtx, dns->Overlays, workers);

  // 12. Server bypass: the dialer sends the servers' own addresses direct.
  auto serverBypass =
      wireRunBypass(cfg, opts, *dns, dp->Resolver, [overlayBypass] { return overlayBypass->CIDRs(); });
  dp->Dialer->SetServerAddresses(
      [store = serverBypass.Store](const base::IPAddr& ip) { return store->IsServer(ip); });

  // 13. Transport coordination: swappable slots under one generation lock, and the fail-over.
  auto swappers = coordinateRunTransports(runCtx, cfg, dp->Dialer, *mt, lifetime, workers);

  // 14. Route readiness.
  auto routesReady = std::make_shared<dataplane::RouteReadiness>();

  // 19. Rule services: the reload and the China list refresh store a rebuilt brain into
  // the dialer's router slot; connections read it without a lock. The usage history is
  // kept from here on.
  auto rebuilder = std::make_shared<RouterRebuilder>(
      cfg, global, opts,
      [d = dp->Dialer](std::shared_ptr<const route::Router> r) { d->SetRouter(std::move(r)); });
  auto ruleHistory = startRunRuleHistory(runCtx, cfg, opts, dp->Counters, ledger, workers);

  // 22. Control server.
  runControlReadiness controlReady;
  runControlInputs control{.cfg = &cfg,
                           .opts = &opts,
                           .global = global,
                           .main = mt->live,
                           .udp = lifetime.udp,
                           .counters = dp->Counters,
                           .tunName = TUNHandle->Name};
  control.mainSwap = swappers.main;
  control.udpSwap = swappers.udp;
  control.appTraffic = apps;
  control.ruleHistory = ruleHistory;
  control.dnsListening = [listening = dns->Listening] { return listening; };
  control.shutdown = [cancelRun] { cancelRun({}); };
  control.serverBypass = serverBypass.RuntimeIPv4;
  control.routesInstalled = [routesReady] { return routesReady->Ready(); };
  control.refreshBypass = [refresh = serverBypass.Refresh, runCtx](const base::Context&,
                                                                   const std::vector<std::string>& links) {
    return refresh(runCtx, links);
  };
  control.explain = [d = dp->Dialer](const route::Meta& m) { return d->Explain(m); };
  control.engine = engine;
  control.controlLock = controlLock;
  // 21. Blob relay: another server's store through a temporary transport of this run's builder.
  blobvia::Deps blobDeps;
  blobDeps.Base = runCtx;
  blobDeps.Build = [b = mt->build](const std::string& link, const std::string& name, bool wantPrivate) {
    return (*b)(link, name, wantPrivate);
  };
  blobDeps.CurrentLinks = [control] { return runningTransportLinks(control); };
  blobDeps.WaitHealthy = WaitTunnelHealthy;
  auto blobRelay = std::make_shared<blobvia::BlobViaRunner>(std::move(blobDeps));
  ledger.Push("stop blob-via tunnel", [blobRelay] { blobRelay->Close(); });
  control.blobVia = blobRelay;
  control.changeUnsettled = [engine] { return engine->ChangeUnsettled(); };
  control.reload = [rebuilder] { return rebuilder->RebuildAndStore(); };
  // One live mutator for the change routes and the repairs: the slots, the re-capture (none
  // when the run captures nothing) with the store's bypass of the moment, and the
  // routes-ready mark that a re-capture and its undo move.
  auto mutator = std::make_shared<livechange::LiveMutator>(
      livechange::Options{.Plat = opts.NoHijack ? nullptr : std::make_shared<capture::WindowsHijacker>(),
                          .Swap = swappers.main,
                          .UDPSwap = swappers.udp,
                          .Tun = *TUNHandle,
                          .ServerBypass = {},
                          .Store = serverBypass.Store,
                          .UserBypass = cfg.Bypass,
                          .Routes = {[routesReady] { return routesReady->Ready(); },
                                     [routesReady](bool v) { routesReady->Set(v); }},
                          .Label = transportLabel});
  control.mutator = mutator;
  control.recapture = [mutator](const base::Context& c) { return mutator->Rehijack(c); };
  control.reconnect = [mutator](const base::Context& c) { return mutator->Reconnect(c); };
  if (auto err = startRunControl(runCtx, ledger, workers, control, controlReady)) return finish(err);

  // 23. Capture.
  runCaptureWiring capture{.global = global,
                           .customChinaList = brain->userList,
                           .tun = {TUNHandle->Name,
                                   TUNHandle->Addr,
                                   TUNHandle->MTU,
                                   TUNHandle->LUID,
                                   false,
                                   {},
                                   serverBypass.Store->RouterPlan().RouterEndpoints},
                           .serverBypass = serverBypass.Store->CIDRs(),
                           .routesReady = [routesReady] { return routesReady->Ready(); },
                           .setRoutesReady = [routesReady](bool v) { routesReady->Set(v); },
                           .reinstall = controlReady.reinstallRoutes};
  if (auto err = installRunCaptureStep(runCtx, cfg, opts, capture, ledger, workers)) return finish(err);

  // 25. China list refresh: a refreshed list reaches the dialer through a rebuilt brain.
  startRunListRefresh(runCtx,
                      {.cfg = &cfg,
                       .global = global,
                       .userList = brain->userList,
                       .main = mt->live,
                       .rebuild = [rebuilder] { return rebuilder->RebuildAndStore(); }},
                      workers);

  // 26. Dead-man timer.
  const bool deadman = opts.Deadman > base::Duration::zero();
  if (deadman)
    base::Logf("⏲ dead-man timer: everything is restored automatically in %s",
               base::FormatDuration(opts.Deadman));

  // 27. Wait for the ending.
  if (hooks.onRunning) hooks.onRunning();
  bool fired = false;
  if (deadman) {
    fired = runCtx.WaitFor(opts.Deadman);
  } else {
    while (runCtx.WaitFor(std::chrono::hours(1))) {
    }
  }
  if (fired) {
    base::LogLine("the dead-man timer fired, restoring…");
  } else if (sigCtx.Done() && !base::Is(sigCtx.Cause(), base::ErrCanceled)) {
    base::Logf("got %v, restoring…", sigCtx.Cause());
  } else {
    base::LogLine("ctx canceled, restoring…");
  }
  watchdog.Arm(hooks.watchdogAfter, hooks.exitFn);
  return finish({});
}

}  // namespace qv::supervisor
