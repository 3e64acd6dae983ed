#pragma once
// `qv fleet report`: a member tells the fleet's administrator about a problem. The person sees
// all of it before it is sent; the Guardian adds its own doctor verdict and the site's routing,
// seals and delivers it. The command keeps no state and talks only to the local Guardian.
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli/fleet_cmds.h"
#include "core/appattr/appattr.h"
#include "fleet/fleet/fleet.h"

namespace qv::cli {

inline constexpr int64_t kMaxReportRecordSeconds = 120;

using AppTrafficFetch = std::function<base::Result<appattr::AppTrafficResponse>()>;
// Waits d; false when the command ended first.
using ReportSleep = std::function<bool(base::Duration)>;
using ReportConfirm = std::function<base::Result<bool>(const std::string& question)>;

// The rows of a recording merged by (path, app): destinations and rules in the order first
// seen, byte counts and dests_more the largest sample (the Core's counts are window totals).
class RecordMerge {
 public:
  void Add(const std::vector<fleet::RecordRow>& rows);
  // First-seen order, then heaviest (up + down) first, equal totals keeping their order.
  std::vector<fleet::RecordRow> Rows() const;

 private:
  std::vector<std::pair<std::string, std::string>> order_;
  std::map<std::pair<std::string, std::string>, fleet::RecordRow> rows_;
};

struct Recording {
  std::vector<fleet::RecordRow> Rows;
  std::string Gap;  // "", "core_unreachable" or "record_interrupted"
  int64_t Seconds = 0;
};
// One probe, then a sample every 10 s (the last step shorter) until seconds have passed. The
// rows keep the app, the group's path, destinations, byte counts and rules: never the
// executable's path, which tells where programs are installed.
Recording RecordAppTraffic(const AppTrafficFetch& fetch, const ReportSleep& sleep, int64_t seconds);

std::string RenderReportPreview(const std::string& note, const std::string& site,
                                const std::vector<fleet::RecordRow>& rows, int64_t recordSeconds,
                                const std::string& gap, int64_t truncated);

// The words for a failed report_send.
base::Error FleetReportSendError(const base::Error& err);

base::Error RunFleetReport(const base::Context& ctx, FleetClient& c, const AppTrafficFetch& fetch,
                           const ReportSleep& sleep, const ReportConfirm& confirm, std::ostream& out,
                           const std::string& site, const std::string& note, int64_t recordSeconds, bool yes);

}  // namespace qv::cli
