#include "guardian/serverswitch/serverswitch.h"

#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "model/setup/identity.h"
#include "model/setup/servers.h"

namespace qv::serverswitch {

using base::Error;
using Steady = std::chrono::steady_clock;

namespace {

// An error whose text is the message and which matches its tag and whatever the message
// wrapped.
Error Outcome(const Error& tag, const Error& message) {
  auto rep = std::make_shared<base::ErrorRep>(message.Message());
  rep->causes = {tag, message};
  return Error(std::move(rep));
}

Error WithBudget(const base::Duration& d, const std::function<Error(const base::Context&)>& f) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  Error e = f(ctx);
  cancel({});
  return e;
}

// Asks until a report says healthy, pausing between tries, for the whole window.
bool TunnelHealthyWithin(CoreSwitch& core, const LiveSwitchTiming& t) {
  auto [window, cancel] = base::WithTimeout(base::Context::Background(), t.health_window);
  bool healthy = false;
  for (;;) {
    auto [ctx, cancel_try] = base::WithTimeout(window, t.health_try);
    auto h = core.TunnelHealthy(ctx);
    cancel_try({});
    if (h.ok() && *h) {
      healthy = true;
      break;
    }
    if (!window.WaitFor(t.health_pause)) break;
  }
  cancel({});
  return healthy;
}

}  // namespace

Error LiveServerSwitch(CoreSwitch& core, const std::string& name, const std::string& link,
                       const std::string& udp, const LiveSwitchTiming& t) {
  Error armed = WithBudget(t.arm, [&](const base::Context& ctx) { return core.Arm(ctx, link, udp); });
  if (armed) {
    if (base::Is(armed, ErrCoreTimeout)) {
      // The Core may have armed the change before it went quiet: undo it before saying that
      // nothing took effect.
      Error rb = WithBudget(t.rollback, [&](const base::Context& ctx) { return core.Rollback(ctx); });
      if (rb && !base::Is(rb, ErrNothingToRollBack))
        return Outcome(
            ErrRollbackFailed,
            base::Errorf("switching to %s: qv's core did not answer, and asking it to undo the switch "
                         "did not succeed either (%v) — the dead-man timer will still restore "
                         "everything when it fires, or you can run qv down && qv up",
                         name, rb));
    }
    return Outcome(ErrArmFailed,
                   base::Errorf("switching to %s failed (nothing took effect, you are still on the "
                                "previous server): %w",
                                name, armed));
  }
  if (!TunnelHealthyWithin(core, t)) {
    Error rb = WithBudget(t.rollback, [&](const base::Context& ctx) { return core.Rollback(ctx); });
    if (rb)
      return Outcome(
          ErrRollbackFailed,
          base::Errorf("switching to %s left the tunnel unhealthy, and the rollback failed too (%v) — "
                       "the dead-man timer will still restore everything when it fires, or you can "
                       "run qv down && qv up",
                       name, rb));
    return Outcome(ErrRolledBack,
                   base::Errorf("switching to %s could not bring the tunnel up; it was ROLLED BACK to the "
                                "previous server",
                                name));
  }
  Error committed = WithBudget(t.commit, [&](const base::Context& ctx) { return core.Commit(ctx); });
  if (committed)
    return Outcome(
        ErrCommitFailed,
        base::Errorf("switching to %s took effect but could not be confirmed (%v) — the dead-man "
                     "timer may undo it when it fires, so run qv down && qv up to make the choice in "
                     "the config take hold",
                     name, committed));
  return {};
}

std::string SwitchOutcomeCode(const Error& err) {
  if (base::Is(err, ErrArmFailed)) return "arm_failed";
  if (base::Is(err, ErrRolledBack)) return "rolled_back";
  if (base::Is(err, ErrRollbackFailed)) return "rollback_failed";
  if (base::Is(err, ErrCommitFailed)) return "commit_failed";
  return "servers_hot_switch_failed";
}

SwitchAnswer SwitchToNamedServer(const SwitchRequest& req) {
  base::Logf("guardian_server_switch_requested name=%q %s", req.name, req.actor);
  std::string name(base::TrimSpace(req.name));
  std::optional<config::Server> entry;
  std::string current;
  {
    std::unique_lock<std::mutex> edit;
    if (req.config_edit) edit = std::unique_lock<std::mutex>(*req.config_edit);
    // Reading first tells an unreadable file (500) from a name that is not there (400).
    auto before = setup::ListServers(req.config_path);
    if (!before.ok()) {
      base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.name, before.error());
      return {500, std::nullopt, "servers_read_failed"};
    }
    bool known = false;
    for (const auto& s : before->servers) known = known || setup::SameServerName(s.Name, name);
    if (!known) {
      base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.name,
                 before->servers.empty() ? base::New("the config has no servers list")
                                         : base::Errorf("there is no server named %q", name));
      return {400, std::nullopt, "servers_unknown_name"};
    }
    if (Error e = setup::SetCurrentServer(req.config_path, name)) {
      base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.name, e);
      return {500, std::nullopt, "servers_write_failed"};
    }
    if (req.on_saved) req.on_saved();
    // The choice stands from here on. The links come from the file as written; when it
    // cannot be read back, the list read just before (same entry, same links) stands in.
    auto after = setup::ListServers(req.config_path);
    const setup::ServerList* list = &*before;
    if (after.ok()) {
      list = &*after;
    } else {
      base::Logf("guardian_servers_read_failed path=%s err=%v", req.config_path, after.error());
      before->current = name;
    }
    for (const auto& s : list->servers)
      if (setup::SameServerName(s.Name, list->current)) entry = s;
    current = list->current;
  }
  if (req.fleet_nudge) req.fleet_nudge();
  if (!entry) {
    // The file changed under us between the write and the read (another process).
    base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.name,
               base::Errorf("the current server %q is no longer in the list", current));
    return {400, std::nullopt, "servers_unknown_name"};
  }
  guardianapi::ServerSwitchResponse resp;
  resp.Name = entry->Name;
  resp.Host = setup::LinkHost(entry->Link);
  Error err = req.live ? req.live(entry->Name, setup::DecodeLink(entry->Link), setup::DecodeLink(entry->UDP))
                       : base::New("no live switch in this Guardian");
  if (err) {
    base::Logf("guardian_server_switch_hot_failed name=%q err=%v", entry->Name, err);
    resp.Applied = false;
    resp.Outcome = SwitchOutcomeCode(err);
  } else {
    base::Logf("guardian_server_switch_applied name=%q host=%s %s", entry->Name, resp.Host, req.actor);
    resp.Applied = true;
  }
  return {200, resp, ""};
}

}  // namespace qv::serverswitch
