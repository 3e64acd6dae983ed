#pragma once
// The text of `qv status` and the summary `qv up` prints once protection is on. Plain text,
// two-space indented lines, fixed-width labels, no colours: the lines, their order and
// their wording are what a person reads, so they do not change lightly.
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cli/cli/status_report.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

// The status screen: the off, the full (Core report present) or the partial layout.
std::string RenderClientStatus(const ClientStatusReport& r, base::Time now);

// The up summary of the Core's report; `known` says whether st is the Guardian's status.
std::string RenderUpSummary(const guardianapi::Status& st, bool known, const base::Json& core);
std::string UpSummaryDisplay(const guardianapi::Status& st, const base::Json& core);
// Any warning of the report whose severity reads "error".
bool HasBlockingWarning(const base::Json& core);

std::string TunnelDownSentence(const std::string& cause, const std::string& server);
// The reconcile line's text and whether it is shown.
std::pair<std::string, bool> ClientReconcileLine(base::Time now, const ClientStatusReport& r);
std::string MaintenanceHoldRemaining(base::Duration d);

// The labels of a protection state and of a display key ("" for a key with no label).
std::string ProtectionLabel(const std::string& state);
std::string DisplayLabel(const std::string& key);

// The Core's own text of its report, appended to the full screen.
std::string CoreReportText(const base::Json& core);

}  // namespace qv::cli
