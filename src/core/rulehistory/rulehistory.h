#pragma once
// How often each rule was used, and how often the dial it chose failed, added up across
// Core runs and versions in rule-history.json of the data directory, so that rules that
// never take effect can be found later.
//
// The run's counters only ever grow, so each write merges what changed since the last good
// write (never the running totals again). A write that fails changes nothing in memory: the
// next one covers the whole time since the last good write. A file that cannot be read, or
// that another schema wrote, restarts the history from empty at the next write; its error
// stays visible as the snapshot's skip_reason until a read succeeds again.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/stats/stats.h"
#include "core/status/status.h"

namespace qv::rulehistory {

inline constexpr int kSchemaVersion = 1;
inline constexpr const char* kFileName = "rule-history.json";

// The file, keys in this order. Entries are one per (source, rule text).
struct History {
  int SchemaVersion = kSchemaVersion;       // schema_version
  std::vector<stats::RuleOutcome> Entries;  // entries, omitted when empty
  int64_t UptimeSeconds = 0;                // uptime_seconds
  int64_t Decisions = 0;                    // decisions
  std::vector<std::string> Versions;        // versions, omitted when empty
  int64_t TrackingLimit = 0;                // tracking_limit, omitted when 0
  bool Overflowed = false;                  // overflowed, omitted when false
  base::Time UpdatedAt = base::ZeroTime();  // updated_at
};

// Compact JSON, no line end.
std::string EncodeHistory(const History& h);
// Unknown keys are ignored; a known key of the wrong type is an error.
base::Result<History> DecodeHistory(std::string_view text);

// An empty history beside the error when the file cannot be used: a missing file is no
// error; otherwise "reading the rule history %s: %w", "parsing the rule history %s: %w" or
// the schema sentence naming the schema read.
std::pair<History, base::Error> loadRuleHistory(const std::string& path);
// Sets the schema to 1 and replaces the file (mode 0644) through a temporary file beside
// it. "encoding the rule history: %w" when it cannot be encoded.
base::Error saveRuleHistory(const std::string& path, History h);

// What each current outcome added since prev (same order as current): the differences when
// the same (source, rule) was there before and neither count went down, else the whole
// outcome; changes without attempts or failures are dropped.
std::vector<stats::RuleOutcome> ruleDeltas(const std::vector<stats::RuleOutcome>& prev,
                                           const std::vector<stats::RuleOutcome>& current);

struct MergeInput {
  std::vector<stats::RuleOutcome> Changes;
  int64_t UptimeSeconds = 0;  // to add
  int64_t Decisions = 0;      // to add
  bool Overflowed = false;
  std::string Version;  // empty adds none
  base::Time Now = base::ZeroTime();
};
// The read history with the changes added: its entries in file order (repeats of one
// (source, rule) folded into the first), each change summed into its entry or appended.
History mergeRuleHistory(const History& read, const MergeInput& in);

// Drops each entry whose rule text is set and not in rules. Entries without a rule text stay.
void pruneRuleHistory(History& h, const std::set<std::string>& rules);

class Accumulator {
 public:
  struct Options {
    std::string Path;
    std::shared_ptr<stats::Counters> Counters;
    std::string Version;
    // The rule texts of the user's rules now; must not fail.
    std::function<std::set<std::string>()> CurrentRules;
    std::function<base::Time()> Now;  // the wall clock when empty
  };
  // The covered time starts now.
  explicit Accumulator(Options o);

  // One read, merge and write.
  base::Error flush();
  // None until the first write succeeded.
  std::optional<status::RuleHistorySnapshot> snapshot() const;

 private:
  Options o_;
  // Only the flushing task reads and writes these.
  std::vector<stats::RuleOutcome> prevRules_;
  int64_t prevDecisions_ = 0;
  base::Time lastAt_;

  mutable std::mutex mu_;  // guards published_ and loadErr_
  History published_;
  std::string loadErr_;
};

// Writes once at once, then every period, and a last time when ctx ends; each failure is
// logged. Returns after the last write.
void runLoop(const base::Context& ctx, base::Duration period, Accumulator& acc);

// How long the shutdown waits for the last write.
inline constexpr base::Duration kFinalFlushWait = std::chrono::seconds(2);

}  // namespace qv::rulehistory
