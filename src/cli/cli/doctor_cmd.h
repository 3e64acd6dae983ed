#pragma once
// qv doctor: collects the client's facts with its own reads, dials and requests, each with
// its own deadline, and prints the judged verdict. The same collection serves inspect, the
// leak check and the diagnostics archive.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "diag/doctor/doctor.h"
#include "model/rulereview/rulereview.h"

namespace qv::cli {

// What the Guardian answers on GET /v1/rules about the review: its review and the path of the
// file it read.
struct GuardianRuleReview {
  std::optional<rulereview::Report> Review;
  std::string ConfigPath;
};
using GuardianRuleReviewReader = std::function<base::Result<GuardianRuleReview>()>;
// The reader the doctor uses (replaceable, for tests): /v1/rules on guardian.sock, 3 s.
extern GuardianRuleReviewReader ReadGuardianRuleReview;
base::Result<GuardianRuleReview> ReadGuardianRuleReviewLive();

struct DoctorOptions {
  std::string ConfigPath;  // as the user names it; the default falls back to the per-user file
  std::string Target = "1.1.1.1:443";
  base::Duration Timeout = std::chrono::seconds(8);
  bool SkipProbe = false;
  bool TerminalChecks = false;
};

doctor::Facts CollectDoctorFacts(const DoctorOptions& o);
// The facts, judged.
doctor::Report CollectClientDoctorWith(const DoctorOptions& o);

// The "probe" check of a server link: a temporary transport towards target.
doctor::Check ProbeCheck(const std::string& serverLink, const std::string& target, base::Duration timeout);

// For each check that is neither "ok" nor "info", its hint split at ";", pieces trimmed,
// empty ones dropped; duplicates kept.
std::vector<std::string> DoctorNextActions(const doctor::Report& r);

struct DoctorLineSpec {
  std::string Status, Key, Value;
};
// One line per check (the name with blanks for "_"), and a "hint" line after each hint.
std::vector<DoctorLineSpec> RenderDoctorReport(const doctor::Report& r);
// "[%s] %s: %s" with the status in upper case, and a line feed.
void DoctorLine(std::ostream& out, const std::string& status, const std::string& key,
                const std::string& value);

}  // namespace qv::cli
