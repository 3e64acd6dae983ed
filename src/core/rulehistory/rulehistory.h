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
  base::Error Flush();
  // None until the first write succeeded.
  std::optional<status::RuleHistorySnapshot> Snapshot() const;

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
void RunLoop(const base::Context& ctx, base::Duration period, Accumulator& acc);

// How long the shutdown waits for the last write.
inline constexpr base::Duration kFinalFlushWait = std::chrono::seconds(2);

}  // namespace qv::rulehistory
