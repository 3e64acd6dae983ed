#pragma once
// What the fleet looks like from the command line: `qv fleet status`, `qv fleet members`,
// the reports a member sent (`qv fleet reports`, `report show|rm`) and the fleet lines of
// `qv status`. Everything another device or a server wrote passes FleetTerminalText before
// it is printed; a problem code is shown as its sentence.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cli/cli/fleet_cmds.h"
#include "fleet/fleet/fleet.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

// The sentence of a device's problem code (an unknown code with a pointer to its logs).
std::string FleetProblemSentence(const std::string& code);
// "none yet", "the update sent <local time>" for a time, else "version %d".
std::string FleetAppliedText(int64_t applied);
// One device of the members view, without its indentation.
std::string FleetDeviceLine(base::Time now, const guardianapi::FleetDevice& d);
// Why a server waits for the current list, or empty.
std::string FleetPendingReasonText(const std::string& name, const std::string& ssh, const std::string& code);

void PrintFleetMemberStatus(std::ostream& out, const guardianapi::FleetResponse& r);
void PrintFleetDeviceMemberStatus(std::ostream& out, const std::vector<guardianapi::FleetServer>& servers,
                                  const std::string& member,
                                  const std::vector<guardianapi::FleetSlot>& slots);
base::Error RunFleetStatusWith(const base::Context& ctx, FleetClient& c, bool refresh, std::ostream& out);
base::Error RunFleetMembers(const base::Context& ctx, FleetClient& c, bool refresh, base::Time now,
                            std::ostream& out);

// ---- reports ----
base::Result<guardianapi::FleetResponse> FleetReportsCall(const base::Context& ctx, FleetClient& c,
                                                          const guardianapi::FleetRequest& req);
base::Error RunFleetReports(const base::Context& ctx, FleetClient& c, base::Time now, std::ostream& out);
base::Error RunFleetReportShow(const base::Context& ctx, FleetClient& c, const std::string& id,
                               std::ostream& out);
base::Error RunFleetReportRm(const base::Context& ctx, FleetClient& c, const std::string& id,
                             std::ostream& out);
// The one id that show and rm take.
base::Result<std::string> FleetReportIDArg(const std::vector<std::string>& args);
std::string RenderFleetReport(const fleet::Diagnostic& d);
std::string FleetExplainSentence(const std::string& explain);
struct FleetDoctorProblem {
  std::string Name, Status, Detail;
};
std::vector<FleetDoctorProblem> FleetDoctorProblems(const std::string& doctor);
std::vector<std::string> FleetReportTunnelDests(const fleet::Diagnostic& d);

// ---- qv status ----
// The `fleet` member of qv status's report: none without the "fleet" capability, without a
// fleet, or when the Guardian does not answer within 3 s.
std::optional<base::Json> StatusFleetSummary(const base::Context& ctx, const std::vector<std::string>& caps);
// The fleet lines of the status text for that summary.
void WriteClientFleet(std::string& out, base::Time now, const std::optional<base::Json>& summary);

}  // namespace qv::cli
