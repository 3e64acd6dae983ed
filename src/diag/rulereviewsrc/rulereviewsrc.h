#pragma once
// What the rule review needs from outside the configuration: the China domain list the Core
// really uses (or the program's own snapshot of it, only when the Core's list cannot be
// read) and the Core's rule history across restarts. Every source that cannot be had
// becomes a sentence in the review's input, so the user sees which file or request failed.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "core/status/status.h"
#include "model/config/config.h"
#include "model/rulereview/rulereview.h"

namespace qv::rulereviewsrc {

// Reads the Core's status report; every caller's source asks the Core's control socket.
using StatusSource = std::function<base::Result<status::Report>()>;

// The review's input: the user's rules, the China list and the history. Never fails.
rulereview::Input Assemble(const config::Config& cfg, std::string_view snapshot, const StatusSource& source);

struct History {
  std::optional<std::map<rulereview::RuleKey, rulereview::RuleCounts>> Rules;  // set, or Skip is
  base::Duration Uptime{};
  int64_t Decisions = 0;
  int VersionsSpanned = 0;
  bool Overflowed = false;
  std::string Skip;
};
// The Core's cumulative per-rule counters; repeated keys are summed.
History CoreRuleHistory(const StatusSource& source);

// The patterns of a China domain list: one a line, trimmed; blank lines and "#" lines skipped.
std::vector<std::string> ChinaDomainPatterns(std::string_view text);

// Where the Core reads its China list for this configuration, as the configuration names it.
std::string CoreChinaListPath(const config::Config& cfg);

}  // namespace qv::rulereviewsrc
