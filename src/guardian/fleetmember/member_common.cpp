// What the join and the apply share: adopting a manifest's servers with the member's own
// credential, finding the names they ended up with, and the live switch that puts the old
// link back when the running Core cannot move.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetmember/member_internal.h"
#include "guardian/serverswitch/serverswitch.h"
#include "model/config/config.h"
#include "model/fleetfile/fleetfile.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::fleetmember {

using base::Error;
using base::Result;

Result<Adoption> MemberAdoption(const fleet::Credential& cred, const fleet::Manifest& m) {
  std::vector<const fleet::Server*> order;
  for (const auto& s : m.Servers)
    if (!m.Default.empty() && s.ID == m.Default) order.push_back(&s);
  for (const auto& s : m.Servers)
    if (m.Default.empty() || s.ID != m.Default) order.push_back(&s);
  Adoption a;
  for (const fleet::Server* s : order) {
    auto links = fleet::MemberLinks(*s, cred);
    if (!links.ok()) return links.error();
    if (config::ValidateServerName(s->Name)) return base::Errorf("server %s has an unusable name", s->ID);
    setup::AdoptedServer as;
    as.Name = s->Name;
    as.Link = links->Main;
    as.UDP = links->UDP;
    as.MatchKey = setup::ServerMatchKey(links->Main);
    a.Servers.push_back(std::move(as));
    a.IDs.push_back(s->ID);
  }
  return a;
}

Result<std::map<std::string, std::string>> AdoptedNames(const std::string& configPath, const Adoption& a) {
  auto list = setup::ListServers(configPath);
  if (!list.ok()) return list.error();
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < a.Servers.size(); ++i) {
    const config::Server* hit = nullptr;
    for (const auto& e : list->Servers)
      if (e.Link == a.Servers[i].Link) {
        hit = &e;
        break;
      }
    if (!hit) return base::Errorf("server %s is not in the list after adopting it", a.IDs[i]);
    out[a.IDs[i]] = hit->Name;
  }
  return out;
}

std::optional<bool> ConfigGlobal(const std::string& configPath) {
  auto cfg = ReadConfig(configPath);
  if (!cfg.ok()) return std::nullopt;
  return cfg->Global;
}

Result<config::Config> ReadConfig(const std::string& configPath) {
  auto data = base::ReadFileAtMost(configPath, yamldoc::kMaxBytes);
  if (!data.ok()) return data.error();
  return config::Parse(*data);
}

bool MatchesRuntime(const CurrentPair& p, const coreapi::RuntimeState& rt, bool known) {
  if (!p.OK) return false;
  if (!rt.TransportDigest.empty()) {
    if (rt.TransportDigest == config::TransportDigest(p.Link, p.UDP)) return true;
    return !p.UDP.empty() && rt.TransportDigest == config::TransportDigest(p.Link, "");
  }
  auto host = setup::FindLinkHost(p.Link);
  if (!known || !host || host->empty()) return false;
  return base::EqualFold(std::string(base::TrimSpace(rt.ServerHost)), *host);
}

std::optional<std::string> RevertTarget(const std::string& configPath, const CurrentPair& prev,
                                        const CurrentPair& target) {
  std::string key = setup::ServerMatchKey(prev.Link);
  auto list = setup::ListServers(configPath);
  if (!list.ok()) return std::nullopt;
  if (!key.empty())
    for (const auto& e : list->Servers)
      if (setup::ServerMatchKey(e.Link) == key && setup::DecodeLink(e.Link) == target.Link) return e.Name;
  for (const auto& e : list->Servers)
    if (setup::SameServerName(e.Name, target.Name) && setup::DecodeLink(e.Link) == target.Link) return e.Name;
  return std::nullopt;
}

std::string MemberSwitchTo(const std::string& configPath, const CurrentPair& prev, const CurrentPair& target,
                           const Deps& d) {
  Error e = d.SwitchTo ? d.SwitchTo(target.Name, target.Link, target.UDP) : base::New("no server switch");
  if (!e) {
    base::Logf("guardian_fleet_member_switch_applied name=%q", target.Name);
    return "";
  }
  std::string outcome = serverswitch::SwitchOutcomeCode(e);
  base::Logf("guardian_fleet_member_switch_failed name=%q outcome=%s err=%v", target.Name, outcome, e);
  if (!prev.OK || (prev.Link == target.Link && prev.UDP == target.UDP)) return outcome;
  auto name = RevertTarget(configPath, prev, target);
  if (!name) {
    base::Logf("guardian_fleet_member_switch_revert_skipped reason=no_target");
    return outcome;
  }
  Error re;
  {
    ConfigEditHold hold(d);
    re = setup::ReplaceServerLink(configPath, *name, prev.Link, prev.UDP);
  }
  if (re) base::Logf("guardian_fleet_member_switch_revert_failed name=%q err=%v", *name, re);
  return outcome;
}

bool MemberReloadCore(const Deps& d) {
  if (!d.Reload) return false;
  if (Error e = d.Reload()) {
    base::Logf("guardian_fleet_member_reload_skipped err=%v", e);
    return false;
  }
  return true;
}

Error WriteSharedPolicy(const std::string& configPath, const fleet::Rules& rules) {
  std::string dir = fleetfile::Dir(configPath);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Errorf("mkdir %s: %s", dir, strerror(errno));
  return fleetfile::WriteJSONAtomic(fleetfile::SharedPolicyPath(configPath), fleet::ToJSON(rules), 0600);
}

Error SaveState(const Deps& d, const std::string& path, const fleetstate::MemberState& st) {
  if (d.Save) return d.Save(path, st);
  return fleetstate::SaveFleetSecret(path, fleetstate::ToJSON(st));
}

std::mutex& OwnSwitchLock() {
  static std::mutex mu;
  return mu;
}

ConfigEditHold::ConfigEditHold(const Deps& d) {
  if (d.ConfigEdit) lock_ = std::unique_lock<std::mutex>(*d.ConfigEdit);
}

std::unique_lock<std::mutex> TrySwitchLock(const Deps& d) {
  std::mutex& mu = d.SwitchLock ? *d.SwitchLock : OwnSwitchLock();
  return std::unique_lock<std::mutex>(mu, std::try_to_lock);
}

}  // namespace qv::fleetmember
