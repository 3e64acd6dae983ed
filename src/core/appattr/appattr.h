#pragma once
// Which application a captured flow belongs to, and the per-path, per-application report
// that the Core's /v0/apps answers: its records, the owner lookup the platform offers, and
// the pure steps (window test, byte rates, aggregation) the per-app buffer is made of.
//
// A flow is named by its local (TUN-side) source port and protocol. The wire records here
// are a contract other processes read: keys come out in the order below, "omitted" keys are
// left out when empty, zero or absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace qv::appattr {

struct PortKey {
  uint16_t Port = 0;
  bool UDP = false;
  friend auto operator<=>(const PortKey&, const PortKey&) = default;
};

struct Owner {
  std::string Name;  // the application's display name; empty: unknown
  std::string ExecPath;
};

// "tunnel", "direct" or "blocked".
using Path = std::string;

struct ConnRecord {
  uint16_t SrcPort = 0;
  bool UDP = false;
  appattr::Path Path;
  std::string Source;  // the decision source that chose the path
  std::string Rule;    // empty when no rule matched
  std::string Dest;    // the domain when known, else the address
  base::Time At = base::ZeroTime();
  appattr::Owner Owner;  // empty until resolved
};

// The platform's owner lookup: who owns each local port now.
class AppSource {
 public:
  virtual ~AppSource() = default;
  virtual base::Result<std::map<PortKey, Owner>> OwnersByPort() = 0;
};

// This platform names no owner: every lookup fails with this error.
extern const base::Error ErrAttributionUnsupported;  // "app attribution is only available on macOS"
class UnsupportedAppSource final : public AppSource {
 public:
  base::Result<std::map<PortKey, Owner>> OwnersByPort() override { return ErrAttributionUnsupported; }
};

struct AppRow {
  std::string App;                      // app
  int64_t Conns = 0;                    // conns
  int64_t BytesUp = 0;                  // bytes_up
  int64_t BytesDown = 0;                // bytes_down
  std::vector<std::string> Rules;       // rules, omitted when empty
  std::string ExecPath;                 // exec_path, omitted when empty
  std::optional<double> BytesUpRate;    // bytes_up_rate, omitted when absent
  std::optional<double> BytesDownRate;  // bytes_down_rate, omitted when absent
  std::vector<std::string> Dests;       // dests, omitted when empty
  int64_t DestsMore = 0;                // dests_more, omitted when 0
};

struct Group {
  appattr::Path Path;        // path
  std::vector<AppRow> Rows;  // rows, null when empty
};

struct Report {
  std::vector<Group> Groups;  // groups, null when empty
};

// True when the record is not older than now - window.
bool InWindow(base::Time now, base::Duration window, const ConnRecord& r);

using PortCounts = std::map<PortKey, int64_t>;
using PortRates = std::map<PortKey, double>;
// Bytes per second per key of current since base; a key that is new or went down counts
// whole. None when elapsed is not positive.
std::optional<PortRates> DiffPortRates(const PortCounts& base, const PortCounts& current,
                                       base::Duration elapsed);

// The three groups "tunnel", "direct", "blocked" of the records (chronological order),
// one row per (path, application), heaviest first. A key's bytes and rates go to the row
// of its newest record only; rates appear only when ready.
Report Aggregate(const std::vector<ConnRecord>& records, const std::map<PortKey, Owner>& owners,
                 const PortCounts& up, const PortCounts& down, const PortRates& upRates,
                 const PortRates& downRates, bool ratesReady);

// --- The fan-out records (see fanout.h for the tally). ---

struct FanoutCount {
  std::string AppKey;         // app_key
  std::string AppName;        // app_name
  bool IsBackground = false;  // is_background
  int64_t HourUnix = 0;       // hour_unix
  int DistinctCount = 0;      // distinct_count
  friend bool operator==(const FanoutCount&, const FanoutCount&) = default;
};

struct FanoutFlag {
  std::string App;       // app
  std::string Mode;      // mode
  int64_t HourUnix = 0;  // hour_unix
  int Count = 0;         // count
  std::string Reason;    // reason: "background" or "spike"
  int Threshold = 0;     // threshold
  int Baseline = 0;      // baseline, omitted when 0
};

struct FanoutSummary {
  bool Tracked = false;           // tracked
  std::vector<FanoutFlag> Flags;  // flags
  int BackgroundThreshold = 0;    // background_threshold
  int BaselineMinHours = 0;       // baseline_min_hours
};

// The body of GET /v0/apps.
struct AppTrafficResponse {
  bool Subscribed = false;                    // subscribed, always written
  appattr::Report Report;                     // report, always written
  std::string Error;                          // error, omitted when empty
  int64_t WindowSeconds = 0;                  // window_seconds, omitted when 0
  std::vector<std::string> NewApps;           // new_apps, omitted when empty
  bool SeenTracked = false;                   // seen_tracked, omitted when false
  std::optional<FanoutSummary> HourlyFanout;  // hourly_fanout, omitted when absent
};

// The body of GET /v0/apps/fanout.
struct AppFanoutResponse {
  std::vector<FanoutCount> Counts;  // counts
};

// One JSON document each, without a line end.
std::string AppTrafficResponseJSON(const AppTrafficResponse& r);
std::string AppFanoutResponseJSON(const AppFanoutResponse& r);
// Lenient about missing keys, strict about types.
base::Result<AppTrafficResponse> DecodeAppTrafficResponse(std::string_view text);

}  // namespace qv::appattr
