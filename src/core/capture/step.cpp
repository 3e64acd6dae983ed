#include "core/capture/step.h"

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

}  // namespace

TickFunc periodicTicker(const base::Context& ctx, base::Duration every) {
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

Error installRunCapture(const base::Context& runCtx, const config::Config& cfg, const hijacker& platform,
                        const runCaptureDeps& deps, const runCaptureInputs& in) {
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
  deps.pushUndo("restore default route", [setReady, undo = *undo] {
    if (setReady) setReady(false);
    undo();
  });
  deps.pushUndo("flush qv pf anchor", flushStalePFReset);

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
    TickFunc ticks = periodicTicker(ticker.first, in.RepairEvery);
    deps.startWorker(workerCtx, "routes-ready-repair",
                     [readyTest, reinstall, ticks, done](const base::Context& ctx) {
                       base::DoneSignal::Raiser raiser(*done);
                       watchRoutesReady(
                           readyTest, [&] { return reinstall(ctx, readyTest); }, ticks);
                     });
    deps.pushUndo("stop routes-ready repair", [stopTicker, cancelWorker, done] {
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
}

void flushStalePFReset() {}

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

void watchRoutesReady(const std::function<bool()>& ready, const std::function<Error()>& repair,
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
