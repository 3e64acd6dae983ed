#include "core/supervisor/run.h"

#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "core/supervisor/brain.h"
#include "core/supervisor/capture_wiring.h"
#include "core/supervisor/control_wiring.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/run_testing.h"
#include "core/supervisor/signals.h"
#include "core/supervisor/transport.h"
#include "core/supervisor/workers.h"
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
  const config::Config cfg = withMachinePaths(given);
  Options opts = givenOpts;
  opts.BrookBin = opts.BrookBin.empty() ? "" : platform::MapWindowsPath(opts.BrookBin);

  // 1. Signals end the signal context; the run context is its child.
  signalSubscription signals(ctx);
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
  auto mt = startRunMainTransport(cfg, opts, newRunTunnelBuilder(cfg, opts), lifetime);
  if (!mt.ok()) {
    cancelRun({});
    return mt.error();
  }

  // 5. From here every return unwinds the ledger.
  teardownLedger ledger;
  workerRegistry workers;
  ledger.push("stop transport", [&lifetime] { lifetime.stop(); });
  auto finish = [&](base::Error err) {
    if (hooks.beforeUnwind) hooks.beforeUnwind(ledger.Names());
    ledger.unwind();
    cancelRun({});
    workers.join();
    return err;
  };
  if (hooks.afterLedger)
    if (auto err = hooks.afterLedger(runCtx, ledger, workers)) return finish(err);

  // 6. Main transport readiness and the auxiliary proxy.
  if (auto err = prepareRunMainTransport(runCtx, cfg, *mt, ledger, opts, {})) return finish(err);

  base::Logf(
      "⚠ this build does not capture traffic yet: no TUN adapter is opened and the routes stay as they are");

  // 12. Overlay relay bypass: its prefixes join the server bypass outside the TUN.
  auto overlayBypass = startRunOverlayBypass(runCtx, workers);

  // 12. Server bypass.
  auto serverBypass = wireRunBypass(cfg, opts);
  if (!serverBypass.ok()) return finish(serverBypass.error());

  // 22. Control server.
  runControlReadiness controlReady;
  runControlInputs control{.cfg = &cfg, .opts = &opts, .global = global, .main = mt->live, .tunName = opts.TunName};
  control.shutdown = [cancelRun] { cancelRun({}); };
  control.serverBypass = serverBypass->runtimeIPv4;
  control.refreshBypass = [refresh = serverBypass->refresh, runCtx](const base::Context&,
                                                                    const std::vector<std::string>& links) {
    return refresh(runCtx, links);
  };
  if (auto err = startRunControl(runCtx, ledger, workers, control, controlReady)) return finish(err);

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
  Watchdog::Arm(hooks.watchdogAfter, hooks.exitFn);
  return finish({});
}

}  // namespace qv::supervisor
