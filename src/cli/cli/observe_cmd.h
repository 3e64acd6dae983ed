#pragma once
// qv observe: watches the Core's counters over a short window while the user reproduces a
// problem, then judges the window (tunnel, activity, UDP blocks, blocked connections, the
// proxy/direct split) with a risk level, advice and steps. It only reads GET /v0/status.
// qv apps: which application went where over a short window, from the Core's per-app report.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "core/coreapi/coreapi.h"
#include "core/status/status.h"
#include "diag/doctor/doctor.h"

namespace qv::cli {

struct ObserveReport {
  bool OK = false;
  std::string Kind = "observe";
  std::string Version;
  bool SecretsRedacted = true;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::string Risk = "low";
  std::string Scenario;
  int64_t DurationMS = 0;
  int Samples = 0;
  std::optional<status::Report> Start, End;
  stats::Snapshot Delta;
  std::vector<doctor::Check> Checks;
  std::vector<std::string> TestSteps, Evidence, Recommendations;
  std::string Error, Hint;
};
base::Json ObserveReportJSON(const ObserveReport& r);

using StatusSampler = std::function<base::Result<status::Report>()>;

// "video" and "realtime" (trimmed, any case) stay; anything else is "general".
std::string NormalizeObserveScenario(const std::string& text);
std::vector<std::string> ObserveTestSteps(const std::string& scenario, base::Duration window);
stats::Snapshot SnapshotDelta(const stats::Snapshot& first, const stats::Snapshot& last);
// "%d B" below 1024, then KB, MB, GB, TB with one decimal, PB beyond.
std::string ObserveBytes(int64_t n);
// The window (30 s when not positive) and the tick period min(window, interval), the
// interval being 2 s when not positive.
std::pair<base::Duration, base::Duration> ObserveTiming(base::Duration duration, base::Duration interval);

ObserveReport ObserveErrorReport(base::Duration window, const std::string& scenario, const std::string& err);
ObserveReport AssessObserveWindow(const std::vector<status::Report>& samples, base::Duration window,
                                  const std::string& scenario);
// The first sample at once, one per tick, one more at the end of the window; failed reads
// are skipped. An ended ctx cuts the window short and marks the report failed.
ObserveReport CollectObserve(const base::Context& ctx, base::Duration duration, base::Duration interval,
                             const std::string& scenario, const StatusSampler& read);
// The text form.
std::string RenderObserve(const ObserveReport& r);

// ---- apps ----

struct AppsRow {
  std::string App;
  int64_t Conns = 0;
  int64_t BytesUp = 0, BytesDown = 0;
  std::vector<std::string> Rules;
};
struct AppsGroup {
  std::string Path;
  std::vector<AppsRow> Rows;
};
inline constexpr const char* kAppsBytesCaveat =
    "Byte counts are approximate: ports get reused, and an app listed in two sections may show all its bytes "
    "on one side.";

using AppTrafficFetch = std::function<base::Result<coreapi::AppTrafficResponse>()>;
// Fetch, wait, fetch again; the groups of the second answer. Null groups: the Core gave none.
base::Result<std::optional<std::vector<AppsGroup>>> SampleAppTraffic(const AppTrafficFetch& fetch,
                                                                     const std::function<void()>& wait);
base::Json AppsReportJSON(const std::optional<std::vector<AppsGroup>>& groups);
std::string RenderApps(const std::optional<std::vector<AppsGroup>>& groups, base::Duration window);

}  // namespace qv::cli
