#pragma once
// How a flush finds what the counters added, for the package and its tests.
#include <vector>

#include "core/stats/stats.h"

namespace qv::rulehistory {

// What each current outcome added since prev (same order as current): the differences when
// the same (source, rule) was there before and neither count went down, else the whole
// outcome; changes without attempts or failures are dropped.
std::vector<stats::RuleOutcome> ruleDeltas(const std::vector<stats::RuleOutcome>& prev,
                                           const std::vector<stats::RuleOutcome>& current);

}  // namespace qv::rulehistory
