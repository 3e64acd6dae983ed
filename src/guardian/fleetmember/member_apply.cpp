// Applying one sealed manifest: verification and the version floor, the plan, the servers,
// the shared rules, the rule reload, the switch of the running tunnel, the global mode, and
// the record in member.json. Every outcome is a code with a transient flag; nothing is
// returned as an error, and every step is safe to repeat.
#include <algorithm>
#include <filesystem>
#include <set>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetmember/member_internal.h"
#include "model/fleetfile/fleetfile.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::fleetmember {

using base::Error;

namespace {

const char* const kFailed = "fleet_apply_failed";

ApplyResult transient(const std::string& code) {
  return {code, true, false};
}
ApplyResult final(const std::string& code) {
  return {code, false, false};
}
ApplyResult stepFailed(const char* step, const Error& e) {
  base::Logf("guardian_fleet_apply_failed step=%s err=%v", step, e);
  return transient(kFailed);
}

bool samePair(const CurrentPair& a, const CurrentPair& b) {
  return a.Link == b.Link && a.UDP == b.UDP;
}

// The running Core's digest against the configured transport; the plan's target otherwise.
bool needsSwitch(const base::Context& ctx, const std::string& configPath, const ApplyPlan& plan,
                 const Deps& d) {
  if (d.Running) {
    auto [digest, ok] = d.Running(ctx);
    if (ok && !digest.empty()) {
      auto cfg = ReadConfig(configPath);
      if (cfg.ok() && !base::TrimSpace(cfg->Server).empty() && cfg->Transports.size() <= 1) {
        // The Core counts the UDP link in its digest only while it runs it.
        const std::string& udp = cfg->UDP.Transport;
        if (digest == config::TransportDigest(cfg->Server, udp)) return false;
        return udp.empty() || digest != config::TransportDigest(cfg->Server, "");
      }
    }
  }
  return !plan.SwitchTarget.empty();
}

void saveLogged(const Deps& d, const std::string& path, const fleetstate::MemberState& st) {
  if (Error e = SaveState(d, path, st)) base::Logf("guardian_fleet_apply_failed step=member_state err=%v", e);
}

ApplyResult applyRevoked(const std::string& configPath, fleetstate::MemberState st, const fleet::Manifest& m,
                         const Deps& d) {
  std::error_code ec;
  std::filesystem::remove(fleetfile::SharedPolicyPath(configPath), ec);
  if (ec) return stepFailed("drop_shared_policy", base::New(ec.message()));
  bool reloaded = MemberReloadCore(d);
  st.Revoked = true;
  st.AppliedVersion = m.Version;
  st.LastError.clear();
  if (Error e = SaveState(d, fleetstate::MemberStatePath(configPath), st))
    return stepFailed("member_state", e);
  base::Logf("guardian_fleet_member_revoked fleet_id=%s member=%q version=%d core_reloaded=%v", st.FleetID,
             st.Member, m.Version, reloaded);
  return {"", false, true};
}

}  // namespace

std::string AddressMoveManifestDigest(const fleet::Manifest& m) {
  fleet::Manifest c = m;
  c.IssuedAt = 0;
  auto j = fleet::ToJSON(c);
  return base::HexEncode(base::SHA256(j.ok() ? j->dump() : std::string()));
}

base::Result<ApplyPlan> PlanApply(const config::Config& cfg, const fleetstate::MemberState& st,
                                  const fleet::Manifest& m) {
  auto adoption = MemberAdoption(st.Cred, m);
  if (!adoption.ok()) return adoption.error();
  ApplyPlan p;
  p.Adopted = adoption->Servers;
  p.IDs = adoption->IDs;
  const config::Server* current = nullptr;
  if (!cfg.Current.empty())
    for (const auto& s : cfg.Servers)
      if (setup::SameServerName(s.Name, cfg.Current)) {
        current = &s;
        break;
      }
  std::string currentID;
  if (current)
    for (const auto& [id, name] : st.Names)
      if (setup::SameServerName(name, current->Name)) {
        currentID = id;
        break;
      }
  auto entryNamed = [&](const std::string& name) -> const config::Server* {
    for (const auto& s : cfg.Servers)
      if (setup::SameServerName(s.Name, name)) return &s;
    return nullptr;
  };
  std::set<std::string> seen;
  for (size_t i = 0; i < p.Adopted.size(); ++i) {
    const std::string& id = p.IDs[i];
    seen.insert(id);
    if (auto it = st.Names.find(id); it != st.Names.end())
      if (const config::Server* e = entryNamed(it->second)) p.Adopted[i].Replace = e->Name;
    if (current && id == currentID &&
        (setup::DecodeLink(current->Link) != p.Adopted[i].Link ||
         setup::DecodeLink(current->UDP) != p.Adopted[i].UDP))
      p.SwitchTarget = p.Adopted[i].Name;
  }
  if (!currentID.empty() && !seen.count(currentID)) {
    p.CurrentRemoved = true;
    setup::AdoptedServer kept;
    kept.Name = current->Name;
    kept.Link = current->Link;
    kept.UDP = current->UDP;
    kept.Replace = current->Name;
    p.Adopted.push_back(kept);
    p.IDs.push_back(currentID);
  }
  for (const auto& [id, name] : st.Names) {  // std::map: ascending ids
    if (seen.count(id) || id == currentID) continue;
    if (const config::Server* e = entryNamed(name)) p.Removed.push_back(e->Name);
  }
  p.Rules = m.Rules;
  p.GlobalChanged = m.Rules.Global != cfg.Global || (st.AppliedGlobal && *st.AppliedGlobal != m.Rules.Global);
  return p;
}

ApplyResult ApplyFleetBlob(const base::Context& ctx, const std::string& configPath, const std::string& blob,
                           const Deps& d) {
  std::lock_guard applyLock(fleetstate::MemberApplyLock());
  const std::string statePath = fleetstate::MemberStatePath(configPath);
  auto loaded = fleetstate::LoadMemberState(statePath);
  if (!loaded.ok() || !loaded->IsMember || loaded->State.Revoked) return final("fleet_not_a_member");
  fleetstate::MemberState st = loaded->State;
  auto opened = fleet::Open(st.SignPub, blob, st.Key);
  if (!opened.ok()) {
    base::Logf("guardian_fleet_manifest_rejected reason=open fleet_id=%s", st.FleetID);
    return final("fleet_manifest_untrusted");
  }
  const fleet::Manifest& m = *opened;
  if (m.Member != st.Member) {
    base::Logf("guardian_fleet_manifest_rejected reason=other_member fleet_id=%s", st.FleetID);
    return final("fleet_manifest_untrusted");
  }
  const bool revokedHere = m.Revoked || std::find(m.RevokedDevices.begin(), m.RevokedDevices.end(),
                                                  st.Device) != m.RevokedDevices.end();
  const bool retry = !st.Reapply && !revokedHere && m.Version == st.SkippedVersion &&
                     st.AppliedVersion < m.Version && !st.SkippedMoveDigest.empty() &&
                     d.RetryMoveDown != nullptr;
  const bool resume = !st.Reapply && st.SkippedMoveDigest.empty() && !st.SkippedMoveManifest.empty() &&
                      m.Version == st.SkippedVersion + 1;
  int64_t floor = std::max(st.AppliedVersion, st.SkippedVersion);
  if (st.Reapply && floor > 0)
    --floor;
  else if (!st.Reapply && retry)
    --floor;
  if (m.FleetID != st.FleetID) {
    base::Logf("guardian_fleet_manifest_rejected reason=other_fleet fleet_id=%s", st.FleetID);
    return final("fleet_manifest_untrusted");
  }
  if (m.Version <= floor) return final("fleet_manifest_stale");
  const std::string moveDigest = AddressMoveManifestDigest(m);
  if (!revokedHere && (retry || resume) && !st.SkippedMoveManifest.empty() &&
      moveDigest != st.SkippedMoveManifest)
    return final("fleet_manifest_stale");
  if (revokedHere) return applyRevoked(configPath, st, m, d);

  auto switchLock = TrySwitchLock(d);
  if (!switchLock.owns_lock()) return transient("servers_switch_busy");
  const CurrentPair v = servermove::ReadCurrentPair(configPath);
  if (retry &&
      (!v.OK || config::TransportDigest(v.Link, v.UDP) != st.SkippedMoveDigest || !d.RetryMoveDown(ctx, v)))
    return final("fleet_manifest_stale");
  auto data = base::ReadFileAtMost(configPath, yamldoc::kMaxBytes);
  if (!data.ok()) return stepFailed("read_config", data.error());
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return stepFailed("parse_config", cfg.error());
  auto plan = PlanApply(*cfg, st, m);
  if (!plan.ok()) {
    base::Logf("guardian_fleet_manifest_rejected reason=unusable version=%d", m.Version);
    return final("fleet_manifest_unusable");
  }
  std::optional<bool> global;
  if (m.Rules.Global != cfg->Global) global = m.Rules.Global;
  if (retry) {
    st.SkippedVersion = m.Version - 1;
    st.SkippedMoveDigest.clear();
    st.SkippedMoveManifest = moveDigest;
    if (Error e = SaveState(d, statePath, st)) return stepFailed("member_state", e);
  }
  {
    ConfigEditHold hold(d);
    if (Error e = setup::ApplyFleetServers(configPath, plan->Adopted, plan->Removed, global))
      return stepFailed("servers", e);
  }
  auto names = AdoptedNames(configPath, Adoption{plan->Adopted, plan->IDs});
  if (!names.ok()) return stepFailed("names", names.error());
  if (Error e = WriteSharedPolicy(configPath, m.Rules)) return stepFailed("shared_policy", e);
  bool reloaded = MemberReloadCore(d);
  if (d.Reload && !reloaded) return transient("fleet_core_unreachable");
  st.Names = *names;
  st.CurrentRemoved = plan->CurrentRemoved;
  const CurrentPair b = servermove::ReadCurrentPair(configPath);
  if (b.OK && d.SwitchTo && needsSwitch(ctx, configPath, *plan, d)) {
    bool down = resume ? (v.OK && (samePair(v, b) || (d.RetryMoveDown && d.RetryMoveDown(ctx, v))))
                       : (retry || (d.CurrentDown && d.CurrentDown()));
    if (down) {
      std::string outcome = MemberSwitchTo(configPath, b, b, d);
      if (!outcome.empty()) {
        st.LastError = outcome;
        saveLogged(d, statePath, st);
        base::Logf("guardian_fleet_manifest_switch_deferred version=%d outcome=%s reason=current_server_down",
                   m.Version, outcome);
        return transient(outcome);
      }
    } else {
      std::string outcome = MemberSwitchTo(configPath, v, b, d);
      if (!outcome.empty()) {
        st.SkippedVersion = m.Version;
        st.LastError = outcome;
        st.SkippedMoveDigest.clear();
        st.SkippedMoveManifest.clear();
        if (!plan->SwitchTarget.empty() && servermove::ServerEndpointMoved(v.Link, b.Link) &&
            (outcome == "arm_failed" || outcome == "rolled_back")) {
          st.SkippedMoveDigest = config::TransportDigest(v.Link, v.UDP);
          st.SkippedMoveManifest = moveDigest;
        }
        saveLogged(d, statePath, st);
        base::Logf("guardian_fleet_manifest_switch_failed version=%d outcome=%s", m.Version, outcome);
        return final(outcome);
      }
    }
  }
  std::string restartOutcome;
  if (plan->GlobalChanged) {
    base::Result<std::string> r = std::string("next_start");
    if (d.Restart) r = d.Restart(ctx);
    if (!r.ok()) {
      base::Logf("guardian_fleet_global_restart_failed err=%v", r.error());
      restartOutcome = "settings_restart_failed";
    } else if (*r == "deferred") {
      st.LastError = "settings_restart_deferred";
      saveLogged(d, statePath, st);
      base::Logf("guardian_fleet_global_deferred version=%d", m.Version);
      return transient("settings_restart_deferred");
    } else {
      base::Logf("guardian_fleet_global_applied global=%v applied=%s", m.Rules.Global, *r);
    }
  }
  st.AppliedGlobal = m.Rules.Global;
  st.AppliedVersion = m.Version;
  st.LastError = restartOutcome;
  st.Reapply = false;
  st.SkippedMoveDigest.clear();
  st.SkippedMoveManifest.clear();
  if (Error e = SaveState(d, statePath, st)) return stepFailed("member_state", e);
  base::Logf(
      "guardian_fleet_manifest_applied fleet_id=%s version=%d servers=%d removed=%d current_removed=%v "
      "switched=%v "
      "global_changed=%v core_reloaded=%v",
      st.FleetID, m.Version, static_cast<int64_t>(st.Names.size()),
      static_cast<int64_t>(plan->Removed.size()), plan->CurrentRemoved, !plan->SwitchTarget.empty(),
      plan->GlobalChanged, reloaded);
  return final(restartOutcome);
}

}  // namespace qv::fleetmember
