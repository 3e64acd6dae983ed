#pragma once
// The capture step of a Core run, its routes-ready repair worker, and the clean-up of a
// crash floor that a Core which died without its undo left behind.
//
// The step is the last protective step of the start: it captures the host through the
// platform's Hijack, marks the routes installed, pushes the undo steps that give the
// network back ("restore default route", "flush qv pf anchor", and "stop routes-ready
// repair" when the repair runs), and logs one sentence that says what now goes where.
// The ledger unwinds newest first, so the repair is stopped before the routes go, and the
// routes-ready flag is false before the capture's undo begins.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "core/capture/capture.h"
#include "model/config/config.h"

namespace qv::capture {

// The control server's routes-ready reinstall: (context, readiness test) → error.
using ReinstallFunc = std::function<base::Error(const base::Context&, const std::function<bool()>& ready)>;

// Where the step leaves its undo steps and starts its worker (the run's ledger and worker
// registry).
struct RunCaptureDeps {
  std::function<void(std::string name, std::function<void()> undo)> PushUndo;
  std::function<void(const base::Context& ctx, const std::string& name,
                     std::function<void(const base::Context&)> worker)>
      StartWorker;
};

struct RunCaptureInputs {
  TUNHandle Tun;
  std::vector<std::string> ServerBypass;  // the bypass store's current prefix list
  // The run's route-readiness flag: read by the repair, set true once the routes are in and
  // false right before they are taken out.
  std::function<bool()> RoutesReady;
  std::function<void(bool)> SetRoutesReady;
  ReinstallFunc Reinstall;  // none: no repair worker
  bool NoHijack = false;
  bool Global = false;
  bool CustomChinaList = false;
  base::Duration RepairEvery = std::chrono::seconds(30);
};

// The step. With NoHijack it only logs its warning. A failed Hijack (which has already
// undone its own partial work) gives "installing the routes: %w"; the caller tags it for
// the start-failure record. cfg gives the user bypass (as written) and the mode.
base::Error InstallRunCapture(const base::Context& runCtx, const config::Config& cfg,
                              const Hijacker& platform, const RunCaptureDeps& deps,
                              const RunCaptureInputs& in);

// Removes a crash floor left by a Core that died without its undo (and the Core-alive
// lifeline when this process holds it), and the routes the route record names. Never
// fails its caller; a failure is logged.
void RemoveHijackResidue();

using TickFunc = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

// A ticker bound to ctx: each call waits one period and answers the tick's time, or none
// once ctx has ended. A late tick does not make a burst of them.
TickFunc PeriodicTicker(const base::Context& ctx, base::Duration every);

// Waits for ticks (nextTick answers none once the watch must end). On a tick that finds
// the routes not marked ready it logs that once per breakage and repairs: at once on the
// first such tick, then no sooner than 300 s after the last counted attempt. A repair
// failure is logged once per distinct text, and one that wraps
// ErrRehijackLeftRoutesUnchanged is not counted (the next tick may try again).
void WatchRoutesReady(const std::function<bool()>& ready, const std::function<base::Error()>& repair,
                      const TickFunc& nextTick);

}  // namespace qv::capture
