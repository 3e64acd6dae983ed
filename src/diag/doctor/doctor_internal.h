#pragma once
// The doctor's package-private checks and helpers, named here for its own tests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/doctor/doctor.h"

namespace qv::doctor {

// "{0}qv setup <client-link>" with one empty argument.
Phrase setupHint();

// The "tunnel_speed" line from the Core's recent health-check latencies; none when the
// tunnel is down, the data is too thin, or it is not slow.
std::optional<Check> slowTunnelCheck(const status::Report& r);

// One to six lines, the first always "traffic_outcomes".
std::vector<Check> trafficChecks(const std::optional<TrafficFact>& fact);
std::string outcomeStatus(const status::Report& r);
Phrase failingRuleHint(const std::string& configPath, Tristate directEgress);

Phrase serviceStateWord(const std::string& word);
Phrase serviceActiveHint(const std::string& word);

}  // namespace qv::doctor
