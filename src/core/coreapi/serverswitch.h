#pragma once
// Switching a running Core to another server as one confirmed change seen from outside:
// arm the server change, wait until the tunnel is healthy, then commit; on any failure
// roll back and say how far the switch got. A failed switch is an error that matches one
// of four outcome tags, so that a caller can tell a switch that changed nothing from one
// that was rolled back, one whose rollback failed, and one in effect but unconfirmed.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::coreapi {

// Nothing took effect.
inline const base::Error ErrSwitchArmFailed = base::New("switch outcome: arm failed");
// Armed, the tunnel stayed unhealthy, the rollback succeeded.
inline const base::Error ErrSwitchRolledBack = base::New("switch outcome: rolled back");
// The change may be in effect and could not be undone; the dead-man window remains.
inline const base::Error ErrSwitchRollbackFailed = base::New("switch outcome: rollback failed");
// In effect but unconfirmed: the dead-man window may still undo it.
inline const base::Error ErrSwitchCommitFailed = base::New("switch outcome: commit failed");

// What a switch needs of a Core.
struct SwitchDeps {
  std::function<base::Error(const std::string& link, const std::string& udp)> Arm;
  std::function<bool()> Healthy;  // whether the tunnel became healthy in time
  std::function<base::Error()> Commit;
  std::function<base::Error()> Rollback;
};

// Arm; an arm that went unanswered (ErrCoreDidNotAnswer) is rolled back before the switch
// counts as not taken; wait for health, else roll back; commit. Nothing on success, else an
// error whose text is the sentence for the user and which matches its tag and every cause
// the sentence wraps. name is only used in the sentences.
base::Error SwitchServer(const SwitchDeps& deps, const std::string& name, const std::string& link,
                         const std::string& udp);

struct HealthPoll {
  base::Duration Limit = std::chrono::seconds(12);
  base::Duration Pause = std::chrono::milliseconds(500);
  base::Duration Try = std::chrono::seconds(3);  // one status read
};

// Asks probe at once and then after each pause until it says healthy (true) or the limit
// has passed after a try (false). A try is bounded by p.Try, so a call may last one try
// and one pause longer than the limit.
bool PollHealthy(const std::function<bool(const base::Context&)>& probe, const HealthPoll& p);

// The Core at socketPath: POST /v0/server (75 s), PollHealthy for 12 s over GET /v0/status
// (its tunnel_healthy; a status that cannot be read counts as not healthy), POST
// /v0/commit (3 s), POST /v0/rollback (75 s; 409 wraps ErrNothingToRollBack).
SwitchDeps LiveSwitchDeps(const std::string& socketPath);

}  // namespace qv::coreapi
