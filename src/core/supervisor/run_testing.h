#pragma once
// Test hooks of the run sequence, for tests and their helper programs only: the watchdog's
// timing and exit, and a step that runs right after the ledger exists (to push undo steps of
// the test's own).
#include <functional>

#include "base/context.h"
#include "base/duration.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/run.h"
#include "core/supervisor/workers_internal.h"

namespace qv::supervisor {

struct runHooks {
  base::Duration watchdogAfter = Watchdog::kShutdown;
  std::function<void(int)> exitFn;  // empty: the process ends
  // One that outlives the run, so that it still guards what the caller does after it (a
  // helper program that never ends by itself); the run's own by default.
  Watchdog* watchdog = nullptr;
  std::function<base::Error(const base::Context& runCtx, TeardownLedger&, workerRegistry&)> afterLedger;
  // Called once the start has finished, right before the run waits for its ending.
  std::function<void()> onRunning;
  // Called with the ledger's step names right before the unwind.
  std::function<void(const std::vector<std::string>&)> beforeUnwind;
};

base::Error runWith(const base::Context& ctx, const config::Config& cfg, const Options& opts,
                    const runHooks& hooks);

}  // namespace qv::supervisor
