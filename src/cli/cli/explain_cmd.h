#pragma once
// qv explain: how one destination travels on this machine and why. The machine half (name
// resolution, the kernel's route, the physical NIC, the Core's TUN when it answers) is
// judged by the path view and printed even when the Core is not running; the Core half is
// the Core's own decision for TCP and UDP with the counts of the rule that decided.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "core/coreapi/coreapi.h"
#include "core/explain/explain.h"
#include "diag/pathview/pathview.h"
#include "host/hostnet/hostnet.h"
#include "model/rulereview/rulereview.h"

namespace qv::cli {

// The text as an address prefix, trimmed; 198.18.0.0/15 when it is not one (an empty text too).
base::IPPrefix FakeIPPrefixFrom(std::string_view text);

using RuntimeFetcher = std::function<base::Result<coreapi::RuntimeState>()>;
// The host's facts about the target; the resolver works under ctx. Never fails.
pathview::PathFacts CollectPathFactsWith(const base::Context& ctx, const std::string& target,
                                         const RuntimeFetcher& runtime);
// A route lookup's answer as a route fact: "route not in table" is NoRoute, an error that
// says the lookup is "only implemented" elsewhere leaves the fact unasked.
pathview::RouteFact RouteFactOf(const base::Result<hostnet::RouteInfo>& r);

// The error means no Core listens on the control socket (a failed dial, read or write, a
// missing socket file, a refused connection): not an error for explain.
bool IsControlSocketUnreachable(const base::Error& err);

// The Core's explain answer, lenient about missing keys and strict about types.
base::Result<explain::ExplainResponse> DecodeExplainResponse(std::string_view text);

// The rule review of the running Core's configuration, or none.
std::optional<rulereview::Report> ExplainRuleReview();

// The command's output. With coreErr the response is not used.
base::Result<std::string> ExplainOutput(const pathview::View& view, bool json,
                                        const explain::ExplainResponse& response, const base::Error& coreErr,
                                        const std::optional<rulereview::Report>& review);

// Text helpers.
std::string PadLabel(std::string_view label);
std::string ExplainSourceLabel(std::string_view source);
std::string ExplainCountLine(const std::string& prefix, const std::optional<stats::RuleOutcome>& o);
std::string ExplainFailureKinds(const std::map<std::string, int64_t>& kinds);
std::string ExplainFailureVerdict(const std::optional<stats::RuleOutcome>& run,
                                  const std::optional<stats::RuleOutcome>& history);
std::string ExplainHistoryNote(const explain::ExplainResponse& r);
std::vector<rulereview::Finding> ExplainRuleFindings(const std::optional<rulereview::Report>& review,
                                                     std::string_view source, std::string_view rule);

}  // namespace qv::cli
