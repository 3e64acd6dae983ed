#include "core/capture/step.h"
#include "core/capture/capture_internal.h"

#include <memory>

#include "base/done_signal.h"
#include "base/format.h"
#include "base/log.h"
#include "host/winfw/winfw.h"

namespace qv::capture {

using base::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr base::Duration kRepairSpacing = std::chrono::seconds(300);
// How long "stop routes-ready repair" waits for the loop to return: the ledger's budget
// for a step.
constexpr base::Duration kRepairStopWait = std::chrono::seconds(3);

// The body of "flush qv pf anchor": nothing to flush on this platform.
void flushStalePFReset() {}

// A watch of one condition that repairs it at a limited rate.
struct kernelRouteProbe {
  bool ok = false;
  bool known = false;
  base::Error err;
};
struct kernelRouteTexts {
  std::string recovered;
  std::string broken;
  base::FormatString<base::Error> failureFormat;  // one %v: the repair's error
  std::string repaired;
};

}  // namespace

TickFunc PeriodicTicker(const base::Context& ctx, base::Duration every) {
  return [ctx, every, next = Clock::now() + every]() mutable -> std::optional<Clock::time_point> {
    auto wait = next - Clock::now();
    if (wait < base::Duration::zero()) wait = base::Duration::zero();
    if (!ctx.WaitFor(std::chrono::duration_cast<base::Duration>(wait))) return std::nullopt;
    auto now = Clock::now();
    next += every;
    if (next < now) next = now + every;
    return now;
  };
}

std::string captureSummary(const std::string& mode, bool global, bool customChinaList) {
  std::string out = mode == "router" ? "✅ qv has taken over this router and its LAN. "
                                     : "✅ qv has taken over this machine. ";
  if (global)
    return out + "Everything goes through the qv tunnel except private networks and your own direct rules.";
  if (customChinaList)
    return out +
           "Your custom direct list and your own direct rules go direct; everything else goes through the qv "
           "tunnel.";
  return out + "Chinese IPs and your own direct rules go direct; everything else goes through the qv tunnel.";
}

Error InstallRunCapture(const base::Context& runCtx, const config::Config& cfg, const Hijacker& platform,
                        const RunCaptureDeps& deps, const RunCaptureInputs& in) {
  if (in.NoHijack) {
    base::LogLine(
        "⚠️ --no-hijack: tunnel, TUN and engine are up, but no routes were hijacked, no DNS was set and "
        "no "
        "WFP "
        "filters were installed (zero change to the system network)");
    return {};
  }
  auto undo = platform.Hijack(in.Tun, in.ServerBypass, cfg.Bypass);
  if (!undo.ok()) return base::Errorf("installing the routes: %w", undo.error());

  const auto setReady = in.SetRoutesReady;
  if (setReady) setReady(true);
  deps.PushUndo("restore default route", [setReady, undo = *undo] {
    if (setReady) setReady(false);
    undo();
  });
  deps.PushUndo("flush qv pf anchor", flushStalePFReset);

  if (in.Reinstall && in.RoutesReady) {
    auto worker = base::WithCancel(runCtx);
    const base::Context workerCtx = worker.first;
    const base::CancelFunc cancelWorker = worker.second;
    auto ticker = base::WithCancel(workerCtx);
    const base::CancelFunc stopTicker = ticker.second;
    // Raised by the worker once its loop has returned.
    auto done = std::make_shared<base::DoneSignal>();
    const std::function<bool()> readyTest = in.RoutesReady;
    ReinstallFunc reinstall = in.Reinstall;
    TickFunc ticks = PeriodicTicker(ticker.first, in.RepairEvery);
    deps.StartWorker(workerCtx, "routes-ready-repair",
                     [readyTest, reinstall, ticks, done](const base::Context& ctx) {
                       base::DoneSignal::Raiser raiser(*done);
                       WatchRoutesReady(
                           readyTest, [&] { return reinstall(ctx, readyTest); }, ticks);
                     });
    deps.PushUndo("stop routes-ready repair", [stopTicker, cancelWorker, done] {
      stopTicker({});
      cancelWorker({});
      done->WaitFor(kRepairStopWait);
    });
  }

  base::LogLine(captureSummary(cfg.Mode, in.Global, in.CustomChinaList));
  return {};
}

void RemoveHijackResidue() {
  if (Error e = winfw::DisableCrashFloor()) base::Logf("windows: could not remove the crash floor: %v", e);
  RemoveRecordedRoutes();
}

namespace {

// Waits for ticks (nextTick answers none once the watch must end). On a tick that sees
// the condition broken it logs the broken text once per breakage and repairs: at once on
// the first such tick, then no sooner than 300 s after the last counted attempt. A repair
// failure is logged once per distinct text, and one that wraps
// ErrRehijackLeftRoutesUnchanged is not counted (the next tick may try again).
void watchKernelRoute(const std::function<kernelRouteProbe()>& probe, const std::function<Error()>& repair,
                      const TickFunc& nextTick, const kernelRouteTexts& texts) {
  if (!probe || !repair) return;
  bool broken = false;
  std::optional<Clock::time_point> lastAttempt;
  std::string lastError;
  while (auto now = nextTick()) {
    const kernelRouteProbe p = probe();
    if (p.err || !p.known || p.ok) {
      if (broken) base::LogLine(texts.recovered);
      broken = false;
      continue;
    }
    if (!broken) {
      base::LogLine(texts.broken);
      lastError.clear();
    }
    broken = true;
    if (lastAttempt && *lastAttempt <= *now && *now - *lastAttempt < kRepairSpacing) continue;
    Error e = repair();
    if (!e) {
      base::LogLine(texts.repaired);
      lastAttempt = *now;
      lastError.clear();
      continue;
    }
    if (e.Message() != lastError) {
      base::Logf(texts.failureFormat, e);
      lastError = e.Message();
    }
    if (!base::Is(e, ErrRehijackLeftRoutesUnchanged)) lastAttempt = *now;
  }
}

}  // namespace

void WatchRoutesReady(const std::function<bool()>& ready, const std::function<Error()>& repair,
                      const TickFunc& nextTick) {
  static const kernelRouteTexts texts{
      "routes_ready recovered: the capture routes are marked installed again",
      "routes_ready is false while qv is running: a route change most likely failed halfway, and nothing "
      "else would "
      "ever set it back — path-recovery checks and updates keep failing until the routes are reinstalled",
      "routes_ready: did not reinstall the routes: %v",
      "routes_ready: reinstalled the capture routes",
  };
  if (!ready) return;
  watchKernelRoute([&] { return kernelRouteProbe{ready(), true, {}}; }, repair, nextTick, texts);
}

}  // namespace qv::capture
