#pragma once
// How many distinct destinations each application contacted per clock hour, and the judge
// that flags an hour with unusually many. The tally keeps only the running hour and the
// last closed hour that had any application; a longer history is the caller's business.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "core/appattr/appattr.h"

namespace qv::appattr {

inline constexpr size_t kFanoutMaxApps = 1024;
inline constexpr size_t kFanoutMaxDests = 5000;
inline constexpr int kBackgroundThreshold = 300;
inline constexpr int kBaselineMinHours = 24;

// The start of t's clock hour in Unix seconds, rounded down (also before 1970).
int64_t HourOf(base::Time t);

// Not safe for concurrent use: its owner serialises every call.
class FanoutTally {
 public:
  // An empty key or destination is ignored. Beyond the limits nothing more is counted; an
  // observation stamped in an earlier hour counts into the current one.
  void Observe(base::Time t, const std::string& key, const std::string& name, bool background,
               const std::string& destination);
  // The previous hour's counts, then the current hour's (by key).
  std::vector<FanoutCount> Counts(base::Time now);
  void Reset();

 private:
  struct AppSeen {
    std::string Name;
    bool Background = false;
    std::set<std::string> Seen;
  };
  void rollTo(int64_t hour);
  std::vector<FanoutCount> current() const;

  int64_t hour_ = 0;
  std::optional<std::map<std::string, AppSeen>> apps_;  // none until the first roll
  std::vector<FanoutCount> prev_;
};

// The running hour, then the last complete one, judged against a 95th-percentile baseline
// of the earlier non-zero hours (at least 24 of them); a background application is flagged
// at 300 destinations without a baseline.
std::optional<FanoutFlag> JudgeFanout(const std::string& app, const std::string& mode, bool background,
                                      const std::map<int64_t, int>& countsByHour, base::Time now);

}  // namespace qv::appattr
