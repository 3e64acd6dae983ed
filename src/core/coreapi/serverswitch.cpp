/*
 * Runs a server switch as arm, health check and commit, and polls a Core's status for that health
 * check. SwitchServer reaches the Core only through the four functions of a SwitchDeps, so its
 * order of calls can run without a live Core; LiveSwitchDeps binds them to one control socket. It
 * returns at the first step that fails, with the outcome tag for how far the change got.
 * PollHealthy is the timing loop under the live health check, and TunnelHealthyWithin gives it a
 * status read as its probe.
 */
#include "core/coreapi/serverswitch.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/format.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/coreapi_testing.h"

namespace qv::coreapi {

using base::Error;

namespace {

// An error whose text is the message and which matches its tag and whatever the message wraps.
Error Outcome(const Error& tag, const Error& message) {
  // The text comes from message alone, while both errors become causes. A caller can therefore
  // match the tag, or anything that message wraps with %w, without the tag's own words reaching
  // the user.
  auto rep = std::make_shared<base::ErrorRep>(message.Message());
  rep->Causes = {tag, message};
  return Error(std::move(rep));
}

}  // namespace

Error SwitchServer(const SwitchDeps& d, const std::string& name, const std::string& link,
                   const std::string& udp) {
  if (Error armed = d.Arm(link, udp)) {
    if (base::Is(armed, ErrCoreDidNotAnswer)) {
      // The Core may have armed the change before it went quiet: undo it before saying that
      // nothing took effect.
      Error rb = d.Rollback();
      // ErrNothingToRollBack means that the unanswered arm left no pending change, so it counts
      // like a successful undo and control falls through to the arm-failed outcome.
      if (rb && !base::Is(rb, ErrNothingToRollBack))
        return Outcome(
            ErrSwitchRollbackFailed,
            base::Errorf("switching to %s: qv's core did not answer, and asking it to undo the switch "
                         "did not succeed either (%v) — the dead-man timer will still restore "
                         "everything when it fires, or you can run qv down && qv up",
                         name, rb));
    }
    return Outcome(ErrSwitchArmFailed,
                   base::Errorf("switching to %s failed (nothing took effect, you are still on the previous "
                                "server): %w",
                                name, armed));
  }
  if (!d.Healthy()) {
    if (Error rb = d.Rollback())
      return Outcome(
          ErrSwitchRollbackFailed,
          base::Errorf("switching to %s left the tunnel unhealthy, and the rollback failed too (%v) — "
                       "the dead-man timer will still restore everything when it fires, or you can "
                       "run qv down && qv up",
                       name, rb));
    return Outcome(ErrSwitchRolledBack,
                   base::Errorf("switching to %s could not bring the tunnel up; it was ROLLED BACK to the "
                                "previous server",
                                name));
  }
  // No rollback follows a failed commit: the tunnel is healthy on the new server by now, so the
  // outcome is reported as in effect but unconfirmed.
  if (Error committed = d.Commit())
    return Outcome(
        ErrSwitchCommitFailed,
        base::Errorf("switching to %s took effect but could not be confirmed (%v) — the dead-man "
                     "timer may undo it when it fires, so run qv down && qv up to make the choice in "
                     "the config take hold",
                     name, committed));
  return {};
}

bool PollHealthy(const std::function<bool(const base::Context&)>& probe, const HealthPoll& p) {
  const auto deadline = std::chrono::steady_clock::now() + p.Limit;
  for (;;) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), p.Try);
    bool healthy = probe(ctx);
    cancel({});
    if (healthy) return true;
    // The limit is looked at only after a failed probe, so even a zero limit gets one try, and a
    // try that starts just before the deadline still counts if it succeeds.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(p.Pause);
  }
}

bool TunnelHealthyWithin(const std::string& socketPath, base::Duration limit) {
  return PollHealthy(
      [&socketPath](const base::Context& ctx) {
        auto r = FetchStatusReportContext(ctx, socketPath);
        return r.ok() && r->TunnelHealthy;
      },
      {.Limit = limit});
}

SwitchDeps LiveSwitchDeps(const std::string& socketPath) {
  SwitchDeps d;
  // Each function holds its own copy of the path, because the SwitchDeps outlives this call and
  // the caller's string may not.
  d.Arm = [socketPath](const std::string& link, const std::string& udp) {
    return SetServerControl(socketPath, link, udp).Err;
  };
  d.Healthy = [socketPath] { return TunnelHealthyWithin(socketPath, std::chrono::seconds(12)); };
  d.Commit = [socketPath] { return CommitControl(socketPath).Err; };
  d.Rollback = [socketPath] { return RollbackControl(socketPath).Err; };
  return d;
}

}  // namespace qv::coreapi
