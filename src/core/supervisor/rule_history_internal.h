#pragma once
// The run's rule usage history: the worker "rule-history" that keeps rule-history.json of
// the data directory, and the status report's view of its last write.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "core/status/status.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"

namespace qv::stats {
class Counters;
}

namespace qv::supervisor {

class TeardownLedger;
class workerRegistry;

// Every direct and proxy text of every user rule: from config.yaml read afresh when the run
// knows its path and it parses, else from the configuration the run started with.
std::set<std::string> currentRuleTexts(const config::Config& started, const Options& opts);

// Starts the worker and pushes "wait for rule history flush", which ends the worker and
// waits up to 2 s for its last write. Gives the history provider of the status report.
std::function<std::optional<status::RuleHistorySnapshot>()> startRunRuleHistory(
    const base::Context& runCtx, const config::Config& cfg, const Options& opts,
    std::shared_ptr<stats::Counters> counters, TeardownLedger& ledger, workerRegistry& workers,
    base::Duration period = std::chrono::seconds(300));

}  // namespace qv::supervisor
