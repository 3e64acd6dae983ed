/*
 * Wires the rule usage history into a run. One accumulator is shared by the worker that runs its
 * loop and by the provider returned for the status report, and an undo step on the ledger ends the
 * worker and waits for it.
 */
#include "core/supervisor/rule_history_internal.h"

#include "base/atomic_file.h"
#include "base/done_signal.h"
#include "base/format.h"
#include "base/log.h"
#include "base/version.h"
#include "core/rulehistory/rulehistory.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/workers_internal.h"
#include "model/yamldoc/yamldoc.h"
#include "platform/paths/paths.h"

namespace qv::supervisor {

namespace {

// A text that stands in several rules, or as both direct and proxy, appears once.
std::set<std::string> ruleTexts(const config::Config& cfg) {
  std::set<std::string> out;
  for (const auto& r : cfg.Rules) {
    out.insert(r.Direct.begin(), r.Direct.end());
    out.insert(r.Proxy.begin(), r.Proxy.end());
  }
  return out;
}

}  // namespace

std::set<std::string> currentRuleTexts(const config::Config& started, const Options& opts) {
  if (!opts.ConfigPath.empty()) {
    // Reading or parsing can fail while the file is being edited; either failure falls through to
    // the starting configuration instead of giving an empty set.
    if (auto data = base::ReadFileAtMost(platform::MapWindowsPath(opts.ConfigPath), yamldoc::kMaxBytes); data.ok())
      if (auto cfg = config::Parse(*data); cfg.ok()) return ruleTexts(*cfg);
  }
  return ruleTexts(started);
}

std::function<std::optional<status::RuleHistorySnapshot>()> startRunRuleHistory(
    const base::Context& runCtx, const config::Config& cfg, const Options& opts,
    std::shared_ptr<stats::Counters> counters, TeardownLedger& ledger, workerRegistry& workers,
    base::Duration period) {
  auto acc = std::make_shared<rulehistory::Accumulator>(
      rulehistory::Accumulator::Options{platform::MapWindowsPath(cfg.DataDir) + "/" + rulehistory::kFileName,
                                        std::move(counters),
                                        base::kVersion,
                                        [cfg, opts] { return currentRuleTexts(cfg, opts); },
                                        {}});
  // A context of its own lets the undo step end this worker without cancelling the rest of the
  // run.
  auto [ctx, cancel] = base::WithCancel(runCtx);
  // Raised once, however the loop ends.
  auto done = std::make_shared<base::DoneSignal>();
  workers.start(ctx, "rule-history", [acc, done, period](const base::Context& c) {
    base::DoneSignal::Raiser raiser(*done);
    rulehistory::RunLoop(c, period, *acc);
  });
  // Cancel first, then wait, since the loop ends on its context. The wait of up to 2 s stays below
  // the ledger's default budget of 3 s, so the message below is logged before the ledger would
  // skip the step.
  ledger.Push("wait for rule history flush", [cancel, done] {
    cancel({});
    if (!done->WaitFor(rulehistory::kFinalFlushWait))
      base::Logf(
          "waiting for the final rule-history flush timed out after %s; the shutdown continues — losing a "
          "slice of statistics beats letting the shutdown hang",
          base::FormatDuration(rulehistory::kFinalFlushWait));
  });
  return [acc] { return acc->Snapshot(); };
}

}  // namespace qv::supervisor
