#pragma once
// The policy of automatic updates, shared by the Guardian's scheduler and the detached updater
// through one state file, auto-update.json.
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/timefmt.h"

namespace qv::autoupdate {

struct InFlight {
  std::string From;
  std::string To;
  std::string Rollback;  // <executable>.rollback
  int Pid = 0;           // the updater working on it; 0 when not known yet
  base::Time At = base::ZeroTime();
  int Resumes = 0;

  bool operator==(const InFlight&) const = default;
};

struct State {
  std::string Latest;
  base::Time LatestSeenAt = base::ZeroTime();
  std::string FailedVersion;
  std::string LastVersion;
  std::string LastResult;  // "started", "installed", "rolled_back", "failed"
  base::Time LastAt = base::ZeroTime();
  std::string LastDetail;
  std::optional<InFlight> InFlightUpdate;

  bool operator==(const State&) const = default;
};

// The update check's answer, as the policy reads it.
struct Check {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Verified = false;
};

enum class Interrupt { None, Running, Resume, GiveUp };

// C:\ProgramData\qv\state\auto-update.json
std::string StatePath();
// A missing file is the zero State; an unreadable or undecodable one is an error (and the
// zero State).
base::Result<State> Load(const std::string& path);
// Replaces the whole file through a temporary ".auto-update-*.tmp" beside it.
base::Error Save(const std::string& path, const State& s);
// The JSON of a state: keys in their fixed order, the times always written.
std::string Encode(const State& s);
// Load, change, Save under an advisory lock on "<path>.lock", so that the scheduler and the
// updater never undo each other's write. The change may say false to save nothing.
base::Error Update(const std::string& path, const std::function<bool(State&)>& change);

// (install, why, the new state)
std::tuple<bool, std::string, State> Decide(base::Time now, bool enabled, const Check& check, State s);
// "v" and three dot-separated decimal parts without leading zeros.
bool IsReleaseVersion(const std::string& v);
Interrupt Interrupted(base::Time now, const std::function<bool(int)>& alive, const State& s);
// The process still runs (a query of its exit code answers still active).
bool ProcessAlive(int pid);

}  // namespace qv::autoupdate
