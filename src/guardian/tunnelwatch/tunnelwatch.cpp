/*
 * Judges on each tick whether the tunnel works, keeps the outage notice that other threads read,
 * and tries to end a lasting outage. A tick goes through health, grace period, address-move retry,
 * diagnosis and automatic switch in that order, and an earlier step can end it. The outage times
 * belong to the tick's task and have no lock, while the notice, the last switch and the move
 * record are guarded by mutexes. Both repairs first try the server-switch lock and give up for
 * that tick when it is taken.
 */
#include "guardian/tunnelwatch/tunnelwatch.h"

#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/coreapi/coreapi.h"
#include "core/localsettings/localsettings.h"
#include "core/setup/identity.h"
#include "core/setup/servers.h"
#include "diag/observe/observe.h"
#include "guardian/fleetstate/fleet_state.h"
#include "model/config/config.h"
#include "model/linkkind/linkkind.h"

namespace qv::tunnelwatch {

using namespace std::chrono_literals;
using base::Time;
using servermove::ServerAddressMove;

namespace {

constexpr auto kHealthBudget = 3s;
constexpr auto kGrace = 60s;
constexpr auto kRediagnose = 180s;
constexpr auto kBetweenAttempts = 600s;
constexpr auto kDiagnosisBudget = 12s;
constexpr auto kMoveFirstRetry = 10s;
constexpr auto kMoveRetry = 180s;
constexpr size_t kOthersProbed = 5;
constexpr size_t kCandidatesTried = 3;

// Compares the link and UDP fields too, so an entry edited under an unchanged name counts as a
// different one.
bool SameEntry(const config::Server& a, const config::Server& b) {
  return a.Name == b.Name && a.Link == b.Link && a.UDP == b.UDP;
}

// Outcomes after which the old server is taken to be still in use. After any other outcome the
// automatic switch leaves the new name in config.yaml, and a failed move retry holds back the
// switch to an alternative.
bool LeftOnOldServer(const std::string& outcome) {
  return outcome == "arm_failed" || outcome == "rolled_back";
}

// config.yaml as the tick reads it: the configuration, its list and the current entry.
struct Servers {
  // Empty when the file could not be read or parsed; List is then empty and Current has no name.
  std::optional<config::Config> Cfg;
  std::vector<config::Server> List;
  config::Server Current;
};

Servers ReadServers(const std::string& path) {
  Servers s;
  auto data = base::ReadFile(path);
  if (!data.ok()) return s;
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return s;
  s.Cfg = std::move(*cfg);
  s.List = s.Cfg->Servers;
  const config::Server* cur = nullptr;
  for (const auto& e : s.List)
    if (setup::SameServerName(e.Name, s.Cfg->Current)) cur = &e;  // the last of several
  // With no entry matching the configured name, the first one counts as current.
  if (!cur && !s.List.empty()) cur = &s.List.front();
  if (cur) s.Current = *cur;
  return s;
}

// Drops every entry with a matching name, so a duplicate of the current server is not offered as
// an alternative either.
std::vector<config::Server> OtherServers(const std::vector<config::Server>& list, const std::string& name) {
  std::vector<config::Server> out;
  for (const auto& e : list)
    if (!setup::SameServerName(e.Name, name)) out.push_back(e);
  return out;
}

}  // namespace

// Lock order: the switch lock first, then the config edit lock around a single write. mu_ and
// moveMu_ are not held together.
struct TunnelWatch::Impl {
  Deps d;
  std::mutex mu_;  // guards down and last
  std::optional<guardianapi::TunnelDown> down;
  // Set only when an automatic switch was applied; a later recovery does not clear it.
  std::optional<guardianapi::AutoSwitchEvent> last;
  // The watch task's own.
  Time downSince = base::ZeroTime();
  // Zero means this outage has not been diagnosed yet.
  Time diagnosedAt = base::ZeroTime();
  // Not reset when an outage ends, so the 600 s between attempts also span separate outages.
  Time lastAttempt = base::ZeroTime();
  std::mutex moveMu_;  // guards addressMove (its writers also hold the server-switch lock)
  std::optional<ServerAddressMove> addressMove;

  Time Now() const { return d.Now ? d.Now() : std::chrono::system_clock::now(); }
  // A missing Desired callback counts as protection off.
  bool On() const { return d.Desired && d.Desired() == "on"; }

  void SetDown(std::optional<guardianapi::TunnelDown> n) {
    std::lock_guard lock(mu_);
    down = std::move(n);
  }
  std::optional<guardianapi::TunnelDown> Down() {
    std::lock_guard lock(mu_);
    return down;
  }

  std::unique_lock<std::mutex> ConfigEdit() { return std::unique_lock<std::mutex>(*d.ConfigEdit); }

  base::Error SetCurrent(const std::string& name) {
    auto edit = ConfigEdit();
    return setup::SetCurrentServer(d.ConfigPath, name);
  }

  // ---- the address-move record ----

  void StoreAddressMove(std::optional<ServerAddressMove> m) {
    // Held through the file write, so that memory and disk change in the same order.
    std::lock_guard lock(moveMu_);
    if (!m && !addressMove) return;
    // Memory is updated before the save; if the save fails, the record still works until the
    // process ends.
    addressMove = m;
    if (d.ConfigPath.empty()) return;
    if (base::Error e = servermove::SaveServerAddressMove(d.ConfigPath, m))
      base::Logf("guardian_server_move_state_write_failed err=%v", e);
  }
  std::optional<ServerAddressMove> Move() {
    std::lock_guard lock(moveMu_);
    return addressMove;
  }

  // ---- diagnosis ----

  struct Probed {
    std::vector<config::Server> Answered;
    int Started = 0;
  };

  // The limit of five applies before unsuitable entries are skipped: of seven others with two
  // unsuitable among the first five, three are probed and the last two are not considered. Started
  // counts the probes made, which lets the diagnosis tell "none answered" from "none could be
  // asked". Answered keeps the list order, whichever probe finishes first.
  Probed ProbeOthers(const base::Context& ctx, const std::vector<config::Server>& others) {
    Probed out;
    size_t n = std::min(others.size(), kOthersProbed);
    // Chars rather than vector<bool>, whose packed bits would make writes to neighbouring slots a
    // data race.
    std::vector<char> answered(n, 0);
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < n; ++i) {
      std::string link = setup::DecodeLink(others[i].Link);
      if (!linkkind::AnswersTCP(linkkind::Kind(link))) continue;
      auto host = setup::FindLinkHost(link);
      int port = setup::LinkPort(link);
      if (!host || host->empty() || port == 0 || !d.Probe) continue;
      ++out.Started;
      // ctx and answered are captured by reference, which holds only because every thread is
      // joined before this method returns; index, host and port are copied.
      tasks.emplace_back([this, &ctx, &answered, i, h = *host, port] {
        auto r = d.Probe(ctx, h, port);
        answered[i] = r.ok() && r->Reachable;  // each task writes only its own slot
      });
    }
    for (auto& t : tasks) t.join();
    for (size_t i = 0; i < n; ++i)
      if (answered[i]) out.Answered.push_back(others[i]);
    return out;
  }

  struct Diagnosis {
    std::string Cause;
    std::vector<config::Server> Candidates;
  };

  Diagnosis Diagnose(const base::Context& parent, const base::Error& healthErr,
                     const std::vector<std::string>& transports, const std::vector<config::Server>& others) {
    // The health question itself failed, so the cause is put on the Core side and no candidates
    // are offered.
    if (healthErr) return {"qv", {}};
    auto [ctx, cancel] = base::WithTimeout(parent, kDiagnosisBudget);
    tristate::Tristate direct;
    if (d.DirectEgress) direct = d.DirectEgress(ctx);
    // Tick gets here only when the tunnel was not reported healthy, so a fixed "unhealthy" is
    // passed on instead of a new health request.
    auto never = [](const base::Context&) -> base::Result<bool> { return false; };
    doctor::TunnelFact fact = doctorfacts::DoctorTunnelFact(ctx, transports, never, d.Probe);
    const std::string& a = fact.Answer;
    Diagnosis out;
    Probed probed;
    // Others are probed only when the current server gave no answer or is UDP only. When it
    // answered, or only its name failed, all others become candidates unprobed.
    if ((a == "no_answer" || fact.UDPOnly) && !others.empty()) {
      probed = ProbeOthers(ctx, others);
      out.Candidates = probed.Answered;
    } else if (a == "answered" || a == "dns") {
      out.Candidates = others;
    }
    cancel({});
    // The order decides: a local network fault wins over every server cause, even if other servers
    // answered. With no answer, three probes started and none successful give
    // "no_server_reachable"; no probe started gives "server_unreachable" with no candidates. A
    // UDP-only server without any started probe ends as "undetermined", unless the answer was
    // "no_answer".
    if (direct == tristate::Tristate::False() || a == "local")
      out.Cause = "local_network";
    else if (a == "dns")
      out.Cause = "server_name_fails";
    else if (a == "answered")
      out.Cause = "server_tunnel_failed";
    else if (a != "no_answer" && !fact.UDPOnly)
      out.Cause = "undetermined";
    else if (probed.Started > 0 && probed.Answered.empty())
      out.Cause = "no_server_reachable";
    else if (!probed.Answered.empty() || a == "no_answer")
      out.Cause = "server_unreachable";
    else
      out.Cause = "undetermined";
    return out;
  }

  // ---- automatic switch ----

  bool AutoSwitch(const base::Context& ctx, const config::Server& seen,
                  const std::vector<config::Server>& candidates, const std::string& cause, Time at) {
    // Only tried, so a switch under way elsewhere does not stall the tick. Returning false does
    // not start the 600 s pause, so the next diagnosis may lead here again.
    std::unique_lock<std::mutex> held(*d.SwitchLock, std::try_to_lock);
    if (!held.owns_lock()) {
      base::Logf("guardian_auto_switch_skipped reason=busy");
      return false;
    }
    // Read again under the lock, because the diagnosis can take 12 s and the current server may
    // have been changed meanwhile.
    Servers fresh = ReadServers(d.ConfigPath);
    if (!SameEntry(fresh.Current, seen)) {
      base::Logf("guardian_auto_switch_skipped reason=server_changed from=%q now=%q", seen.Name,
                 fresh.Current.Name);
      return false;
    }
    {
      // Asks once more, so that a tunnel that recovered during the diagnosis is not switched away.
      // Only a positive answer stops the switch; an error does not.
      auto [hctx, cancel] = base::WithTimeout(ctx, kHealthBudget);
      auto h = d.TunnelHealthy ? d.TunnelHealthy(hctx) : base::Result<bool>(false);
      cancel({});
      if (h.ok() && *h) return false;
    }
    bool attempted = false;
    size_t n = std::min(candidates.size(), kCandidatesTried);
    // The limit counts positions, not attempts: a candidate no longer in the fresh list still uses
    // up one of the three.
    for (size_t i = 0; i < n; ++i) {
      const config::Server& c = candidates[i];
      bool listed = false;
      for (const auto& e : fresh.List) listed = listed || SameEntry(e, c);
      if (!listed) continue;
      // Repeated before each candidate, since a previous switch may have taken time and protection
      // may have been turned off. The return value tells whether an earlier candidate was already
      // tried.
      if (ctx.Done() || !On()) {
        base::Logf("guardian_auto_switch_stopped reason=protection_off_or_shutdown");
        return attempted;
      }
      base::Logf("guardian_auto_switch_requested from=%q to=%q cause=%s", seen.Name, c.Name, cause);
      // The choice is written before the live switch and taken back below if the old server stayed
      // in use. A failed write counts as an attempt, so the 600 s pause applies to it as well.
      if (base::Error e = SetCurrent(c.Name)) {
        base::Logf("guardian_auto_switch_write_failed name=%q err=%v", c.Name, e);
        return true;
      }
      attempted = true;
      base::Error err = d.Switch ? d.Switch(c.Name, setup::DecodeLink(c.Link),
                                            c.UDP.empty() ? std::string() : setup::DecodeLink(c.UDP))
                                 : base::New("no live switch");
      if (!err) {
        base::Logf("guardian_auto_switch_applied from=%q to=%q", seen.Name, c.Name);
        std::lock_guard lock(mu_);
        // The event carries the start time of the tick, not the moment the switch completed.
        last = guardianapi::AutoSwitchEvent{base::FormatRFC3339(at), seen.Name, c.Name, cause};
        return true;
      }
      std::string outcome = serverswitch::SwitchOutcomeCode(err);
      base::Logf("guardian_auto_switch_failed to=%q outcome=%s err=%v", c.Name, outcome, err);
      // For any other outcome the old server cannot be assumed to be in use, so the new name stays
      // written and no further candidate is tried.
      if (!LeftOnOldServer(outcome)) return true;
      if (!seen.Name.empty())
        if (base::Error e = SetCurrent(seen.Name))
          base::Logf("guardian_auto_switch_restore_failed name=%q err=%v", seen.Name, e);
    }
    return attempted;
  }

  // ---- address-move re-apply; true when the tick is handled ----

  bool RetryServerAddressMove(const base::Context& ctx, Time now) {
    std::unique_lock<std::mutex> held(*d.SwitchLock, std::try_to_lock);
    if (!held.owns_lock()) return false;
    auto m = Move();
    if (!m || ctx.Done() || !On()) return false;
    servermove::CurrentPair cp = servermove::ReadCurrentPair(d.ConfigPath);
    if (!cp.OK) return false;
    std::string digest = config::TransportDigest(cp.Link, cp.UDP);
    // The record is valid only for the name and transport now in config.yaml; once either no
    // longer matches, it is dropped.
    if (!m->Matches(cp.Name, digest)) {
      StoreAddressMove(std::nullopt);
      return false;
    }
    // While waiting, the hold flag decides alone. A fresh record waits 10 s with the flag set, so
    // no other server is chosen in that time.
    if (now < m->RetryAt) return m->HoldAlternative;
    if (!d.Runtime) return false;
    auto [rctx, cancel] = base::WithTimeout(ctx, kHealthBudget);
    auto rt = d.Runtime(rctx);
    cancel({});
    // Re-applies only while the Core is unhealthy and still on a previous transport. Both digests
    // of the current link, with and without UDP, are compared. ctx and the wanted state are
    // checked again because the runtime request may have used up to 3 s.
    if (!rt.ok() || rt->TunnelHealthy ||
        !m->OnPreviousTransport(digest, config::TransportDigest(cp.Link, ""), *rt) || ctx.Done() || !On())
      return false;
    base::Error err = d.Switch ? d.Switch(cp.Name, cp.Link, cp.UDP) : base::New("no live switch");
    if (err) {
      std::string outcome = serverswitch::SwitchOutcomeCode(err);
      // After "rolled_back" the flag becomes false, so ticks within the next 180 s may diagnose
      // and switch; after an outcome outside the two old-server codes they are held until the
      // retry.
      m->RetryAt = now + kMoveRetry;
      m->HoldAlternative = !LeftOnOldServer(outcome);
      StoreAddressMove(m);
      base::Logf("guardian_server_move_retry_failed name=%q outcome=%s", cp.Name, outcome);
      return true;
    }
    StoreAddressMove(std::nullopt);
    // The outage is closed without a new health check; if the next tick still finds the tunnel
    // down, a new 60 s grace begins.
    downSince = base::ZeroTime();
    SetDown(std::nullopt);
    base::Logf("guardian_server_move_recovered name=%q", cp.Name);
    return true;
  }

  // ---- the tick ----

  void Tick(const base::Context& ctx) {
    // Taken once, so all intervals in this tick are measured from its start, however long probes
    // and switches last.
    Time now = Now();
    if (!On()) {
      downSince = base::ZeroTime();
      SetDown(std::nullopt);
      return;
    }
    // Starts as an error, so a missing health source is handled like a failed health request.
    base::Result<bool> h = base::New("no tunnel health source");
    {
      auto [hctx, cancel] = base::WithTimeout(ctx, kHealthBudget);
      if (d.TunnelHealthy) h = d.TunnelHealthy(hctx);
      cancel({});
    }
    if (h.ok() && *h) {
      if (!base::IsZero(downSince))
        base::Logf("guardian_tunnel_down_ended after=%s",
                   base::FormatDuration(base::RoundDuration(now - downSince, 1s)));
      downSince = base::ZeroTime();
      SetDown(std::nullopt);
      return;
    }
    if (base::IsZero(downSince)) {
      downSince = now;
      diagnosedAt = base::ZeroTime();
    }
    Servers sv = ReadServers(d.ConfigPath);
    guardianapi::TunnelDown notice;
    notice.Since = base::FormatRFC3339(downSince);
    notice.Server = sv.Current.Name;
    // With downSince at 0 s, a tick at 50 s publishes the notice without a cause, and one at 60 s
    // goes on to the diagnosis.
    if (now - downSince < kGrace) {
      SetDown(notice);
      return;
    }
    // Skipped when the health request failed, as the retry needs the Core to answer.
    if (h.ok() && RetryServerAddressMove(ctx, now)) return;
    auto before = Down();
    // Leaves the published notice as it is, cause included. A diagnosis at 60 s is thus kept until
    // a tick at 240 s or later.
    if (before && !before->Cause.empty() && !base::IsZero(diagnosedAt) && now - diagnosedAt < kRediagnose)
      return;
    std::vector<config::Server> others = OtherServers(sv.List, sv.Current.Name);
    Diagnosis dg = Diagnose(ctx, h.ok() ? base::Error{} : h.error(),
                            sv.Cfg ? sv.Cfg->Transports : std::vector<std::string>{}, others);
    diagnosedAt = now;
    notice.Cause = dg.Cause;
    if (dg.Cause == "server_tunnel_failed" && d.FleetAdminOf)
      notice.FleetAdmin = d.FleetAdminOf(notice.Server);
    SetDown(notice);
    // Logs only a first or changed cause, not each repeated diagnosis.
    if (!before || before->Cause != notice.Cause)
      base::Logf("guardian_tunnel_down cause=%s server=%q since=%s", notice.Cause, notice.Server,
                 notice.Since);
    if (!sv.Cfg) return;
    // The other causes, such as "local_network" or "no_server_reachable", are published but lead
    // to no switch.
    if (dg.Cause != "server_name_fails" && dg.Cause != "server_unreachable" &&
        dg.Cause != "server_tunnel_failed")
      return;
    if (dg.Candidates.empty()) return;
    if (!base::IsZero(lastAttempt) && now - lastAttempt < kBetweenAttempts) return;
    // Loaded for each possible attempt, so a changed setting applies without a restart; unreadable
    // settings count as not allowed.
    auto settings = localsettings::Load(d.SettingsPath);
    if (!settings.ok() || !settings->ServersAutoSwitch) return;
    if (AutoSwitch(ctx, sv.Current, dg.Candidates, dg.Cause, now)) lastAttempt = now;
  }
};

TunnelWatch::TunnelWatch(Deps deps) : impl_(std::make_shared<Impl>()) {
  impl_->d = std::move(deps);
  // Both locks are dereferenced without a null check later, so they must exist from here on.
  if (!impl_->d.SwitchLock) impl_->d.SwitchLock = std::make_shared<std::mutex>();
  if (!impl_->d.ConfigEdit) impl_->d.ConfigEdit = std::make_shared<std::mutex>();
  if (impl_->d.Interval <= base::Duration::zero()) impl_->d.Interval = 10s;
  impl_->addressMove = servermove::LoadServerAddressMove(impl_->d.ConfigPath);
}

void TunnelWatch::Run(const base::Context& ctx) {
  while (ctx.WaitFor(impl_->d.Interval)) impl_->Tick(ctx);
}

void TunnelWatch::Tick(const base::Context& ctx) {
  impl_->Tick(ctx);
}

// Fills only the fields that have a value and leaves the others in s untouched.
void TunnelWatch::Attach(guardianapi::Status& s) {
  std::lock_guard lock(impl_->mu_);
  if (impl_->down) s.TunnelDown = impl_->down;
  if (impl_->last) s.LastAutoSwitch = impl_->last;
}

std::optional<guardianapi::TunnelDown> TunnelWatch::CurrentDown() {
  return impl_->Down();
}

std::optional<guardianapi::AutoSwitchEvent> TunnelWatch::LastAutoSwitch() {
  std::lock_guard lock(impl_->mu_);
  return impl_->last;
}

std::optional<servermove::ServerAddressMove> TunnelWatch::AddressMove() {
  return impl_->Move();
}

// Returns true only when a record was stored. The caller must have written the new entry to
// config.yaml before, since the record is checked against the file and its digest is taken from
// there.
bool TunnelWatch::RememberServerAddressMove(const std::string& newName, const std::string& newLink,
                                            const std::string& oldName, const std::string& oldLink,
                                            const std::string& oldUDP, bool wasCurrent) {
  Impl& w = *impl_;
  if (!w.d.Runtime || !w.d.Switch || !wasCurrent || !servermove::ServerEndpointMoved(oldLink, newLink))
    return false;
  servermove::CurrentPair cp = servermove::ReadCurrentPair(w.d.ConfigPath);
  if (!cp.OK || !setup::SameServerName(cp.Name, newName)) return false;
  // The file may hold the link as given or in decoded form, so both are accepted.
  if (cp.Link != newLink && cp.Link != setup::DecodeLink(newLink)) return false;
  std::string oldDigest = config::TransportDigest(oldLink, oldUDP);
  auto pending = w.Move();
  ServerAddressMove m;
  // Carries over a chain of moves: after A to B, a move from B to C keeps A among the previous
  // transports and adds B, since the Core may still be running A.
  if (pending && pending->Digest == oldDigest && setup::SameServerName(pending->Name, oldName)) m = *pending;
  m.PreviousDigests.insert(oldDigest);
  // Also stored without UDP, so that a Core running only the main link is recognised as being on
  // the old transport.
  m.PreviousDigests.insert(config::TransportDigest(oldLink, ""));
  m.PreviousHosts.insert(base::ToLower(setup::LinkHost(oldLink)));
  m.Name = newName;
  m.Digest = config::TransportDigest(cp.Link, cp.UDP);
  m.TargetHost = base::ToLower(setup::LinkHost(newLink));
  m.RetryAt = w.Now() + kMoveFirstRetry;
  m.HoldAlternative = true;
  w.StoreAddressMove(m);
  return true;
}

// A successful switch clears the record whichever server it went to. A failure that left the old
// server in use, or that concerns another name, changes nothing; other failures put off the retry
// by 180 s and hold alternatives back.
void TunnelWatch::NoteServerAddressSwitch(const std::string& name, const std::string&, bool applied,
                                          const std::string& outcome) {
  Impl& w = *impl_;
  auto m = w.Move();
  if (!m) return;
  if (applied) {
    w.StoreAddressMove(std::nullopt);
    return;
  }
  if (!setup::SameServerName(m->Name, name) || LeftOnOldServer(outcome)) return;
  m->RetryAt = w.Now() + kMoveRetry;
  m->HoldAlternative = true;
  w.StoreAddressMove(m);
}

// Only the name changes; digests, hosts and retry time stay, so a pending move survives the
// rename.
void TunnelWatch::FollowServerRename(const std::string& oldName, const std::string& newName) {
  auto m = impl_->Move();
  if (!m || !setup::SameServerName(m->Name, oldName)) return;
  m->Name = newName;
  impl_->StoreAddressMove(m);
}

Deps LiveWatchDeps(const std::string& configPath, std::function<std::string()> desired,
                   std::shared_ptr<std::mutex> switchLock, std::shared_ptr<std::mutex> configEdit) {
  // Captured by value in each callback below, because the callbacks outlive this function.
  const std::string sock = coreapi::DefaultSocketPath();
  Deps d;
  d.ConfigPath = configPath;
  d.SettingsPath = localsettings::Path();
  d.Desired = std::move(desired);
  d.TunnelHealthy = [sock](const base::Context& ctx) -> base::Result<bool> {
    auto rt = coreapi::FetchRuntimeStateContext(ctx, sock);
    // Passed on as an error rather than as "unhealthy", because the diagnosis gives the two
    // different causes.
    if (!rt.ok()) return rt.error();
    return rt->TunnelHealthy;
  };
  d.Probe = [sock](const base::Context& ctx, const std::string& host, int port) {
    return coreapi::ProbeControlContext(ctx, sock, host, port);
  };
  d.DirectEgress = [sock](const base::Context& ctx) {
    return observe::DirectEgress(ctx, observe::LiveDeps(sock));
  };
  d.Switch = [sock](const std::string& name, const std::string& link, const std::string& udp) {
    serverswitch::ControlSocketSwitch core(sock);
    return serverswitch::LiveServerSwitch(core, name, link, udp);
  };
  d.Runtime = [sock](const base::Context& ctx) { return coreapi::FetchRuntimeStateContext(ctx, sock); };
  // Reads the member state on every call, so membership changes are seen. A blank name, an
  // unreadable state or a non-member gives an empty result.
  d.FleetAdminOf = [configPath](const std::string& name) -> std::string {
    if (base::TrimSpace(name).empty()) return {};
    auto member = fleetstate::LoadMemberState(fleetstate::MemberStatePath(configPath));
    if (!member.ok() || !member->IsMember) return {};
    for (const auto& [id, n] : member->State.Names)
      if (setup::SameServerName(n, name)) return member->State.Admin;
    return {};
  };
  d.SwitchLock = std::move(switchLock);
  d.ConfigEdit = std::move(configEdit);
  return d;
}

std::shared_ptr<TunnelWatch> NewLiveTunnelWatch(const std::string& configPath,
                                                std::function<std::string()> desired,
                                                std::shared_ptr<std::mutex> switchLock,
                                                std::shared_ptr<std::mutex> configEdit) {
  return std::make_shared<TunnelWatch>(
      LiveWatchDeps(configPath, std::move(desired), std::move(switchLock), std::move(configEdit)));
}

}  // namespace qv::tunnelwatch
