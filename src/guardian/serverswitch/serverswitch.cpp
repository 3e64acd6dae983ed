/*
 * Stores a chosen server as the current one in the config, then tries to move the running Core to
 * it, and folds both results into one status, body and code. SwitchToNamedServer does the file
 * work under the caller's optional edit lock, lets go of it, and then calls the live switch
 * carried by the request. LiveServerSwitch can serve as that switch: it adapts a CoreSwitch to the
 * callbacks of coreapi::SwitchServer, and SwitchOutcomeCode turns the error it returns into a
 * code. The write has to come first, since a failed live switch is reported inside a 200 answer
 * and leaves the stored choice in place.
 */
#include "guardian/serverswitch/serverswitch.h"

#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "core/setup/servers.h"

namespace qv::serverswitch {

using base::Error;
using Steady = std::chrono::steady_clock;

namespace {

// Starts a fresh deadline on a background context for each call, so time spent in one step is not
// taken from the next: with the defaults a rollback still has its full 75 s after an arm that used
// up 75 s.
Error WithBudget(const base::Duration& d, const std::function<Error(const base::Context&)>& f) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  Error e = f(ctx);
  cancel({});
  return e;
}

}  // namespace

Error LiveServerSwitch(CoreSwitch& core, const std::string& name, const std::string& link,
                       const std::string& udp, const LiveSwitchTiming& t) {
  // The callbacks capture core and t by reference, so they must not outlive this call.
  coreapi::SwitchDeps d;
  d.Arm = [&](const std::string& l, const std::string& u) {
    return WithBudget(t.Arm, [&](const base::Context& ctx) { return core.Arm(ctx, l, u); });
  };
  d.Healthy = [&] {
    return coreapi::PollHealthy(
        [&](const base::Context& ctx) {
          // A report that could not be fetched counts as unhealthy, and its error is dropped here.
          auto h = core.TunnelHealthy(ctx);
          return h.ok() && *h;
        },
        {.Limit = t.HealthWindow, .Pause = t.HealthPause, .Try = t.HealthTry});
  };
  d.Commit = [&] { return WithBudget(t.Commit, [&](const base::Context& ctx) { return core.Commit(ctx); }); };
  d.Rollback = [&] {
    return WithBudget(t.Rollback, [&](const base::Context& ctx) { return core.Rollback(ctx); });
  };
  return coreapi::SwitchServer(d, name, link, udp);
}

// Tags are looked for through wrapped errors, so an arm failure that also wraps a timeout still
// gives "arm_failed".
std::string SwitchOutcomeCode(const Error& err) {
  if (base::Is(err, ErrArmFailed)) return "arm_failed";
  if (base::Is(err, ErrRolledBack)) return "rolled_back";
  if (base::Is(err, ErrRollbackFailed)) return "rollback_failed";
  if (base::Is(err, ErrCommitFailed)) return "commit_failed";
  return "servers_hot_switch_failed";
}

SwitchAnswer SwitchToNamedServer(const SwitchRequest& req) {
  base::Logf("guardian_server_switch_requested name=%q %s", req.Name, req.Actor);
  std::string name(base::TrimSpace(req.Name));
  std::optional<config::Server> entry;
  std::string current;
  {
    // Stays an empty lock when the caller gave no mutex. The block ends before FleetNudge and Live
    // run, so neither is called with the config lock held.
    std::unique_lock<std::mutex> edit;
    if (req.ConfigEdit) edit = std::unique_lock<std::mutex>(*req.ConfigEdit);
    // Reading first tells an unreadable file (500) from a name that is not there (400).
    auto before = setup::ListServers(req.ConfigPath);
    if (!before.ok()) {
      base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.Name, before.error());
      return {500, std::nullopt, "servers_read_failed"};
    }
    bool known = false;
    for (const auto& s : before->Servers) known = known || setup::SameServerName(s.Name, name);
    if (!known) {
      base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.Name,
                 before->Servers.empty() ? base::New("the config has no servers list")
                                         : base::Errorf("there is no server named %q", name));
      return {400, std::nullopt, "servers_unknown_name"};
    }
    if (Error e = setup::SetCurrentServer(req.ConfigPath, name)) {
      base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.Name, e);
      return {500, std::nullopt, "servers_write_failed"};
    }
    if (req.OnSaved) req.OnSaved();
    // The choice stands from here on. The links come from the file as written; when it
    // cannot be read back, the list read just before (same entry, same links) stands in.
    auto after = setup::ListServers(req.ConfigPath);
    const setup::ServerList* list = &*before;
    if (after.ok()) {
      list = &*after;
    } else {
      base::Logf("guardian_servers_read_failed path=%s err=%v", req.ConfigPath, after.error());
      before->Current = name;
    }
    // Matches the file's own current rather than name, so a choice written by another process in
    // between is the one followed. The entry is copied because the lists die with this block.
    for (const auto& s : list->Servers)
      if (setup::SameServerName(s.Name, list->Current)) entry = s;
    current = list->Current;
  }
  if (req.FleetNudge) req.FleetNudge();
  if (!entry) {
    // The file changed under us between the write and the read (another process).
    base::Logf("guardian_server_switch_write_failed name=%q err=%v", req.Name,
               base::Errorf("the current server %q is no longer in the list", current));
    return {400, std::nullopt, "servers_unknown_name"};
  }
  guardianapi::ServerSwitchResponse resp;
  resp.Name = entry->Name;
  resp.Host = setup::LinkHost(entry->Link);
  // Without a live switch the untagged error ends as "servers_hot_switch_failed", still with
  // status 200.
  Error err = req.Live ? req.Live(entry->Name, setup::DecodeLink(entry->Link), setup::DecodeLink(entry->UDP))
                       : base::New("no live switch in this Guardian");
  if (err) {
    base::Logf("guardian_server_switch_hot_failed name=%q err=%v", entry->Name, err);
    resp.Applied = false;
    resp.Outcome = SwitchOutcomeCode(err);
  } else {
    base::Logf("guardian_server_switch_applied name=%q host=%s %s", entry->Name, resp.Host, req.Actor);
    resp.Applied = true;
  }
  return {200, resp, ""};
}

}  // namespace qv::serverswitch
