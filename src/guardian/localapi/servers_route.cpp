/*
 * Answers the local API's requests about the server list in config.yaml. A GET returns a snapshot
 * that joins the file with what the running Core, the throughput history, the settings and the
 * fleet state say. A POST holds the switch lock from start to end, runs one action, and usually
 * answers with a fresh snapshot of the list. Edits of config.yaml take ConfigEdit where the route
 * has one, and let it go before a step that takes it again or before the fleet record is changed.
 * Once an edit is saved, later failures are logged and the answer stays 200.
 */
#include "guardian/localapi/servers_route.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/coreapi/coreapi.h"
#include "core/localsettings/localsettings.h"
#include "core/setup/identity.h"
#include "core/setup/servers.h"
#include "core/setup/store.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/decode.h"
#include "guardian/localapi/localapi.h"
#include "guardian/servermove/servermove.h"
#include "model/config/config.h"
#include "model/fleetfile/fleetfile.h"
#include "platform/paths/paths.h"

namespace qv::localapi {

namespace api = guardianapi;
using base::Error;
using base::Json;
using namespace std::chrono_literals;

namespace {

// Limit given to the decoder of a POST body; whatever the decoder refuses is answered 400
// servers_bad_request.
constexpr size_t kServersLimit = 4096;

Response One(int status, const char* key, const std::string& value) {
  return JSONAnswer(status, Json{{key, value}});
}
// Refusals that a client is to tell apart go out as {"code":"servers_bad_name"} and the like; the
// "error" answers made with One carry a sentence instead.
Response Code(int status, const std::string& code) {
  return One(status, "code", code);
}

std::string Trimmed(const std::string& s) {
  return std::string(base::TrimSpace(s));
}

// Blank never equals blank: an entry whose link yields no host must not match a Core that reports
// no server. Case and outer spaces do not count, so "VPN.example " equals "vpn.example".
bool HostEquals(const std::string& a, const std::string& b) {
  std::string x = Trimmed(a), y = Trimmed(b);
  return !x.empty() && base::EqualFold(x, y);
}

// ---- what config.yaml says beyond the list ----

struct ConfigView {
  bool has_list = false;  // a `servers` key holding a sequence
  // Empty when the file could not be read or config::Parse refused it; test it before use,
  // whatever has_list says.
  std::optional<config::Config> parsed;
};

// Looks at the bytes twice, independently: the raw tree tells whether there is a list, the typed
// parse gives the values. A file that the typed parse refuses can therefore still show has_list. A
// file that cannot be read gives the same view as one with neither.
ConfigView ReadConfigView(const std::string& path) {
  ConfigView v;
  auto bytes = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  if (!bytes.ok()) return v;
  if (auto tree = config::ReadTree(*bytes); tree.ok() && *tree) {
    setup::NodePtr top = *tree;
    // The tree may start with a document node that wraps the real top node; an empty document has
    // no child, so top becomes null and is tested before use.
    if (top->Kind == yamldoc::Kind::kDocument) top = top->Content.empty() ? nullptr : top->Content[0];
    if (top && top->Kind == yamldoc::Kind::kMapping) {
      auto list = setup::ValueOf(top, "servers");
      // Only a sequence counts: `servers: []` is a list, while `servers:` with nothing after it is
      // not.
      v.has_list = list && list->Kind == yamldoc::Kind::kSequence;
    }
  }
  if (auto c = config::Parse(*bytes); c.ok()) v.parsed = std::move(*c);
  return v;
}

// An old single-server configuration: no list, exactly one transport, a server link.
bool LegacySingleServer(const ConfigView& v) {
  // The order matters: parsed is tested before it is dereferenced. An empty list already rules the
  // old form out, since has_list is then true.
  return !v.has_list && v.parsed && v.parsed->Transports.size() == 1 && !Trimmed(v.parsed->Server).empty();
}

// ---- matching the running transport ----

std::optional<size_t> RunningServerForTransport(const std::vector<config::Server>& list,
                                                const CoreLiveStatus& s) {
  // Only the host and the transport digest are filled in, and the UDP mode travels as its own
  // argument. The result is an index into this same list, so callers must use it with the list
  // they passed.
  coreapi::RuntimeState rt;
  rt.ServerHost = s.Server;
  rt.TransportDigest = s.TransportDigest;
  return fleetblob::RunningServerForTransport(list, s.UDPMode, rt);
}

// Gives one entry per configured server in the same order, with the name copied unchanged; later
// steps rely on that to find an entry by exact name.
std::vector<api::ServerEntry> ServerEntries(const std::vector<config::Server>& list,
                                            const std::string& current) {
  std::vector<api::ServerEntry> out;
  for (const auto& s : list) {
    api::ServerEntry e;
    e.Name = s.Name;
    e.Host = setup::LinkHost(s.Link);
    e.Port = setup::LinkPort(s.Link);
    // UDPHost stays unset for a server without a UDP link, which differs from a link whose host
    // could not be read.
    if (!Trimmed(s.UDP).empty()) e.UDPHost = setup::LinkHost(s.UDP);
    e.Current = setup::SameServerName(s.Name, current);
    out.push_back(std::move(e));
  }
  return out;
}

// Returns every match instead of the first, because ServersSnapshot must know whether the host is
// unique: two entries on one host give two indexes, and then neither is credited with the live
// peak.
std::vector<size_t> HostMatches(const std::vector<api::ServerEntry>& entries, const std::string& host) {
  std::vector<size_t> out;
  if (Trimmed(host).empty()) return out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (HostEquals(entries[i].Host, host)) out.push_back(i);
  return out;
}

// ---- remembered peaks ----

struct RememberedPeak {
  // Zero here, like the zero time below, means nothing usable was recorded; ServersSnapshot skips
  // such a record.
  int64_t peak_bps = 0;
  base::Time observed_at = base::ZeroTime();
};

// Reads the peaks by server name. No path, no file or no `servers` object is simply an empty
// history; an unreadable file, bad JSON or another schema is an error, which the snapshot logs
// before going on without peaks.
base::Result<std::map<std::string, RememberedPeak>> LoadThroughput(const std::string& path) {
  std::map<std::string, RememberedPeak> out;
  if (path.empty()) return out;
  auto bytes = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!bytes.ok()) {
    // The history may not have been written yet, so a missing file is no error.
    if (base::Is(bytes.error(), base::ErrNotExist)) return out;
    return bytes.error();
  }
  auto j = base::ParseJson(*bytes);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("throughput history is not an object");
  // The type is tested before the value is taken, so 1 passes while "1" and 1.0 are refused as
  // another schema.
  auto v = j->find("schema_version");
  if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != 1)
    return base::New("throughput history has another schema");
  auto servers = j->find("servers");
  if (servers == j->end() || !servers->is_object()) return out;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    // One malformed record is passed over without losing the others.
    if (!it->is_object()) continue;
    RememberedPeak p;
    // A fractional number is accepted and cut to a whole one: 1500.7 becomes 1500.
    if (auto b = it->find("peak_bps"); b != it->end() && b->is_number()) p.peak_bps = b->get<int64_t>();
    // A missing or unparsable time leaves the zero time, which later makes the snapshot ignore the
    // whole record, even with a good peak.
    if (auto t = it->find("observed_at"); t != it->end() && t->is_string())
      if (auto parsed = base::ParseRFC3339(t->get<std::string>()); parsed.ok()) p.observed_at = *parsed;
    out[it.key()] = p;
  }
  return out;
}

// Cuts toward zero, so 1.9 s counts as 1. Both callers first make sure that `from` is not after
// `to`, which keeps the age from being negative.
int64_t WholeSeconds(base::Time from, base::Time to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// ---- fleet marks ----

void AnnotateFleet(const std::string& config_path, const std::vector<config::Server>& list,
                   api::ServerListResponse& resp) {
  // resp.Servers must already hold a list; ServersSnapshot fills it before calling. Either state
  // file failing to load costs only its own marks.
  auto& entries = *resp.Servers;
  auto admin = fleetstate::LoadAdminState(fleetstate::AdminStatePath(config_path));
  if (!admin.ok()) {
    base::Logf("guardian_servers_fleet_admin_unreadable err=%v", admin.error());
  } else if (admin->Exists) {
    int64_t members = 0;
    for (const auto& m : admin->State.Members)
      if (!m.Revoked) ++members;
    // Set whenever the administrator state exists, even to 0, so that an empty fleet can be told
    // from no fleet. Revoked members are not counted.
    resp.FleetMembers = members;
    for (const auto& f : admin->State.Servers) {
      // Finds the configured server a fleet record stands for; a record without one marks nothing.
      auto i = fleetstate::AdminConfigServer(list, f);
      if (!i) continue;
      for (auto& e : entries)
        if (e.Name == list[*i].Name) e.Fleet = "shared";
    }
  }
  auto member = fleetstate::LoadMemberState(fleetstate::MemberStatePath(config_path));
  if (!member.ok()) {
    base::Logf("guardian_servers_fleet_member_unreadable err=%v", member.error());
  } else if (member->IsMember) {
    resp.FleetAdmin = member->State.Admin;
    // Runs after the administrator's pass, so an entry that both states name ends up as
    // "from_admin".
    for (const auto& [id, name] : member->State.Names)
      for (auto& e : entries)
        if (setup::SameServerName(e.Name, name)) e.Fleet = "from_admin";
  }
}

// Whether the fleet administrator gave this machine a server of that name.
bool MemberManagedServer(const std::string& config_path, const std::string& name) {
  // Spares reading the state file for a blank name; the actions that ask this refuse an empty name
  // themselves.
  if (Trimmed(name).empty()) return false;
  auto member = fleetstate::LoadMemberState(fleetstate::MemberStatePath(config_path));
  if (!member.ok() || !member->IsMember) return false;
  for (const auto& [id, n] : member->State.Names)
    if (setup::SameServerName(n, name)) return true;
  return false;
}

// The administrator's record of a renamed server follows it.
void FollowFleetServerRename(const std::string& config_path, const std::string& old_name,
                             const std::string& new_name, const std::string& link) {
  // Held over load, change and save, so that another holder of this lock cannot write in between
  // and have its change overwritten. Callers have already released ConfigEdit, so the two locks
  // are not nested here.
  std::lock_guard lock(fleetstate::FleetAdminLock());
  std::string path = fleetstate::AdminStatePath(config_path);
  auto admin = fleetstate::LoadAdminState(path);
  if (!admin.ok()) {
    // The name in config.yaml has already changed by now, so a failure here is logged and not
    // reported to the caller.
    base::Logf("guardian_fleet_server_rename_failed step=load err=%v", admin.error());
    return;
  }
  if (!admin->Exists) return;
  fleetstate::AdminState& a = admin->State;
  fleetstate::AdminServer* target = nullptr;
  for (auto& f : a.Servers)
    if (setup::SameServerName(f.Name, old_name)) {
      target = &f;
      break;
    }
  // Fallback for a record kept under another name: the key derived from the link. It is used only
  // when the name found nothing and the key is not empty.
  std::string key = setup::ServerMatchKey(link);
  if (!target && !key.empty()) {
    int n = 0;
    for (auto& f : a.Servers)
      if (f.MatchKey == key) {
        target = &f;
        ++n;
      }
    // The key must single out one record. With two records sharing it, n is 2 and neither is
    // renamed, since picking one could rename the wrong server.
    if (n != 1) target = nullptr;
  }
  if (!target) return;
  target->Name = new_name;
  // After an address move the link passed in is the new one, so this also brings the record's key
  // up to date. A link that yields no key leaves the old key in place.
  if (!key.empty()) target->MatchKey = key;
  std::string id = target->ID;
  if (Error e = fleetstate::SaveFleetSecret(path, fleetstate::ToJSON(a))) {
    base::Logf("guardian_fleet_server_rename_failed step=save server=%s err=%v", base::QuoteBytes(id), e);
    return;
  }
  base::Logf("guardian_fleet_server_renamed server=%s", LogWord(id));
}

// ---- the answer after a change ----

struct Listed {
  Response resp;
  std::string current;
  // Tells whether the snapshot was read, not whether the answer is 200: a saved change whose
  // snapshot failed has status 200 with ok false and no current name.
  bool ok = false;
};

// The snapshot, adjusted, as a 200 answer. A change that was saved stands even when the
// snapshot then fails: the answer is still 200 (with what the change itself knows) and the
// failed read is logged, so that "nothing was changed" is never said of a saved change.
Listed RespondWithServerList(const ServersRoute& route,
                             const std::function<void(api::ServerListResponse&)>& adjust = nullptr,
                             bool after_change = false) {
  // Comes before the snapshot, so that the save is announced even when reading the list back
  // fails.
  if (after_change && route.OnSaved) route.OnSaved();
  auto snap = ServersSnapshot(route);
  if (!snap.ok()) {
    base::Logf("guardian_servers_read_failed path=%s err=%s", platform::WindowsPathOf(route.ConfigPath),
               platform::WindowsPathsIn(snap.error().Message()));
    if (!after_change) return {Code(500, "servers_read_failed"), "", false};
    api::ServerListResponse bare;
    // Set to an empty list instead of being left unset, so the answer still carries a list; adjust
    // then adds what the change knows, such as the added name.
    bare.Servers = std::vector<api::ServerEntry>{};
    bare.ConfigPath = platform::WindowsPathOf(route.ConfigPath);
    if (adjust) adjust(bare);
    return {JSONText(200, api::Marshal(bare)), "", false};
  }
  if (adjust) adjust(*snap);
  return {JSONText(200, api::Marshal(*snap)), snap->Current, true};
}

// Goes by l.ok, so the log says current=unknown rather than an empty name when the list could not
// be read back.
void LogServerChange(const char* event, const std::string& name, const Listed& l) {
  if (l.ok)
    base::Logf("%s name=%q current=%q", event, name, l.current);
  else
    base::Logf("%s name=%q current=unknown", event, name);
}

// The client gets only the code; the path and the cause go to the log, with paths in their Windows
// form.
Response ReadFailed(const ServersRoute& route, const Error& e) {
  base::Logf("guardian_servers_read_failed path=%s err=%s", platform::WindowsPathOf(route.ConfigPath),
             platform::WindowsPathsIn(e.Message()));
  return Code(500, "servers_read_failed");
}

// A held config edit for one change of config.yaml.
std::unique_lock<std::mutex> Edit(const ServersRoute& route) {
  // Without a ConfigEdit the returned lock holds nothing. The mutex is not recursive: whoever
  // holds this must release it before calling something that takes it again, such as
  // MoveServerAddress.
  return route.ConfigEdit ? std::unique_lock<std::mutex>(*route.ConfigEdit) : std::unique_lock<std::mutex>();
}

// ---- the actions ----

std::string MovedServerName(const config::Server& old, const std::string& chosen, bool given) {
  // A name the caller chose wins. Otherwise a name that was just the old link's host follows the
  // address, and any other name is kept: "a.example" on host a.example becomes "b.example" when
  // the new link points there, while "Home" stays "Home".
  if (given) return chosen;
  if (setup::SameServerName(old.Name, setup::LinkHost(old.Link))) return chosen;
  return old.Name;
}

// The entry's links are replaced; it may take the target name. When the entry was the
// current server, the tunnel watch is told so that it brings the running Core over.
Response MoveServerAddress(const ServersRoute& route, const std::string& target, const std::string& new_link,
                           const config::Server& old, const std::string& given_udp) {
  servermove::CurrentPair before;
  if (route.Watch) {
    // Must be read before the edit below, after which the file holds the new link and the old pair
    // is gone.
    before = servermove::ReadCurrentPair(route.ConfigPath);
    // Cleared when the moved entry is not the current one, so the watch is then given a pair with
    // OK false.
    if (!before.OK || !setup::SameServerName(before.Name, old.Name)) before = {};
  }
  // A UDP link in the request wins; otherwise one is worked out from the old UDP link and the
  // change of the main link.
  std::string udp = !given_udp.empty() ? given_udp : setup::MovedUDPLink(old.UDP, old.Link, new_link);
  std::string final_name = old.Name;
  bool renamed = false;
  {
    // One hold covers both the new link and the new name, so no other holder of the lock edits the
    // file between them.
    auto edit = Edit(route);
    if (Error e = setup::ReplaceServerLink(route.ConfigPath, old.Name, new_link, udp)) {
      base::Logf("guardian_server_move_failed name=%q err=%v", old.Name, e);
      return Code(400, "servers_add_failed");
    }
    // An exact comparison, so a change of spelling alone also goes through the rename.
    if (!target.empty() && target != old.Name) {
      if (Error e = setup::RenameServer(route.ConfigPath, old.Name, target)) {
        // The new link is already saved, so a refused rename does not fail the move: the entry
        // keeps its old name, and the answer reports that name as Added without RenamedFrom.
        base::Logf("guardian_server_rename_skipped name=%q new_name=%q err=%v", old.Name, target, e);
      } else {
        renamed = true;
        final_name = target;
      }
    }
  }
  if (renamed) FollowFleetServerRename(route.ConfigPath, old.Name, target, new_link);
  // Uses final_name, the name the file holds now, whether or not the rename went through. Without
  // a watch nothing is remembered and MoveRecovery is false.
  bool recovery = route.Watch && route.Watch->RememberServerAddressMove(final_name, new_link, before.Name, before.Link,
                                                                        before.UDP, before.OK);
  auto l = RespondWithServerList(
      route,
      [&](api::ServerListResponse& r) {
        r.Added = final_name;
        r.Moved = true;
        r.MoveRecovery = recovery;
        if (renamed) r.RenamedFrom = old.Name;
      },
      true);
  LogServerChange("guardian_server_moved", final_name, l);
  return l.resp;
}

// Adds a server, or updates the entry that already stands for it. The order is: check the links,
// look for the same deployment, then for the same server under another credential, then for an old
// single-server configuration; only a link that matches none of them must have a free name and is
// appended.
Response AddServerEntry(const ServersRoute& route, const api::ServersRequest& req, uint32_t uid) {
  std::string name = Trimmed(req.Name), link = Trimmed(req.Link), udp = Trimmed(req.UDP);
  // Logs only whether a UDP link came, never the links, since they can carry a credential.
  base::Logf("guardian_server_add_requested name=%q uid=%d has_udp=%t", name, uid, !udp.empty());
  // Remembered before the host fills in a missing name: MovedServerName treats a chosen name and a
  // derived one differently.
  bool given = !name.empty();
  auto host = setup::FindLinkHost(link);
  if (given) {
    if (!host || host->empty()) {
      base::Logf("guardian_server_add_failed reason=bad_link");
      return Code(400, "servers_add_failed");
    }
  } else {
    if (!host || host->empty()) {
      base::Logf("guardian_server_add_failed reason=derive_name");
      return Code(400, "servers_add_failed");
    }
    // A host can be valid in a link and still be refused as a server name; the caller then has to
    // send a name.
    if (config::ValidateServerName(*host)) {
      base::Logf("guardian_server_add_failed reason=derive_name_invalid");
      return Code(400, "servers_add_failed");
    }
    name = *host;
  }
  if (!udp.empty()) {
    auto uh = setup::FindLinkHost(udp);
    if (!uh || uh->empty()) {
      base::Logf("guardian_server_add_failed reason=bad_udp_link");
      return Code(400, "servers_add_failed");
    }
  }
  auto list = setup::ListServers(route.ConfigPath);
  if (!list.ok()) return ReadFailed(route, list.error());

  // Comes before the check for a taken name, so adding a known server again updates its entry
  // instead of ending in 409. The pointer leads into list, which lives until the return.
  if (const config::Server* same = setup::SameDeployment(list->Servers, link))
    return MoveServerAddress(route, MovedServerName(*same, name, given), link, *same, udp);
  if (const config::Server* other = setup::SameServerOtherCredential(list->Servers, link)) {
    // The stored entry's credential is put into the new link, so that the address changes and the
    // credential stays. If that yields nothing, the request goes on as an ordinary add.
    if (auto carried = setup::WithCredentialOf(link, other->Link); carried && !carried->empty()) {
      std::string new_udp = udp;
      // The UDP credential is carried over only when both the request and the entry have a UDP
      // link; otherwise the given link is used as it came.
      if (!udp.empty() && !Trimmed(other->UDP).empty())
        if (auto u = setup::WithCredentialOf(udp, other->UDP); u && !u->empty()) new_udp = *u;
      return MoveServerAddress(route, MovedServerName(*other, name, given), *carried, *other, new_udp);
    }
  }
  ConfigView view = ReadConfigView(route.ConfigPath);
  if (LegacySingleServer(view)) {
    config::Server legacy{name, view.parsed->Server, view.parsed->UDP.Transport};
    if (setup::SameDeployment({legacy}, link)) {
      {
        // The block ends the hold before MoveServerAddress takes the same mutex; holding it across
        // that call would deadlock. The migration comes first because the move edits an entry by
        // name.
        auto edit = Edit(route);
        if (Error e = setup::MigrateLegacyServer(route.ConfigPath, name)) {
          base::Logf("guardian_server_move_failed name=%q err=%v", name, e);
          return Code(400, "servers_add_failed");
        }
      }
      return MoveServerAddress(route, name, link, legacy, udp);
    }
  }
  // Only a really new server gets here, so a name match means another server owns the name.
  for (const auto& s : list->Servers)
    if (setup::SameServerName(s.Name, name)) {
      base::Logf("guardian_server_add_rejected reason=name_exists name=%q", name);
      return Code(409, "servers_name_exists");
    }
  {
    auto edit = Edit(route);
    auto added = setup::AddServer(route.ConfigPath, name, link, udp);
    if (!added.ok()) {
      base::Logf("guardian_server_add_failed name=%q err=%v", name, added.error());
      return Code(400, "servers_add_failed");
    }
  }
  auto l = RespondWithServerList(
      route, [&](api::ServerListResponse& r) { r.Added = name; }, true);
  LogServerChange("guardian_server_added", name, l);
  return l.resp;
}

Response RemoveServerEntry(const ServersRoute& route, const api::ServersRequest& req, uint32_t uid) {
  std::string name = Trimmed(req.Name);
  base::Logf("guardian_server_remove_requested name=%q uid=%d", name, uid);
  if (name.empty()) return Code(400, "servers_bad_request");
  {
    auto edit = Edit(route);
    // Read under the edit lock, so that the checks for the current server and for a known name
    // hold for the very file RemoveServer then changes.
    auto list = setup::ListServers(route.ConfigPath);
    if (!list.ok()) return ReadFailed(route, list.error());
    // The current server cannot be removed; the caller has to switch away first.
    if (setup::SameServerName(name, list->Current)) {
      base::Logf("guardian_server_remove_rejected reason=current name=%q", name);
      return Code(409, "servers_remove_current");
    }
    bool known = std::any_of(list->Servers.begin(), list->Servers.end(),
                             [&](const config::Server& s) { return setup::SameServerName(s.Name, name); });
    if (!known) {
      base::Logf("guardian_server_remove_rejected reason=unknown_name name=%q", name);
      return Code(400, "servers_unknown_name");
    }
    if (Error e = setup::RemoveServer(route.ConfigPath, name)) {
      base::Logf("guardian_server_remove_failed name=%q err=%v", name, e);
      return Code(400, "servers_remove_failed");
    }
  }
  auto l = RespondWithServerList(route, nullptr, true);
  LogServerChange("guardian_server_removed", name, l);
  return l.resp;
}

Response RenameServerEntry(const ServersRoute& route, const api::ServersRequest& req, uint32_t uid) {
  std::string name = Trimmed(req.Name), new_name = Trimmed(req.NewName);
  base::Logf("guardian_server_rename_requested name=%q new_name=%q uid=%d", name, new_name, uid);
  // Compares exactly, so only an identical name is refused here; a new spelling of the same name
  // goes on.
  if (name.empty() || new_name.empty() || name == new_name) return Code(400, "servers_bad_request");
  if (config::ValidateServerName(new_name)) return Code(400, "servers_bad_name");
  std::string link;
  {
    auto edit = Edit(route);
    auto list = setup::ListServers(route.ConfigPath);
    if (!list.ok()) return ReadFailed(route, list.error());
    const config::Server* entry = nullptr;
    for (const auto& s : list->Servers)
      if (!entry && setup::SameServerName(s.Name, name)) entry = &s;
    if (!entry) return Code(400, "servers_unknown_name");
    // Looks for an entry that already has the new name. If the match is the entry itself, only its
    // spelling changes and the rename is allowed; if it is another entry, the answer is 409. The
    // addresses are comparable because both point into list->Servers.
    for (const auto& s : list->Servers)
      if (setup::SameServerName(s.Name, new_name)) {
        if (&s != entry) return Code(409, "servers_name_exists");
        break;
      }
    // Copied out, since entry points into a list that ends with this block, and the fleet record
    // may need the link to be found.
    link = entry->Link;
    // Passes the name as stored, which may be spelled differently from the one in the request.
    if (Error e = setup::RenameServer(route.ConfigPath, entry->Name, new_name)) {
      base::Logf("guardian_server_rename_failed name=%q err=%v", name, e);
      return Code(400, "servers_rename_failed");
    }
  }
  // Told only after the rename is saved, and with ConfigEdit released.
  if (route.Watch) route.Watch->FollowServerRename(name, new_name);
  FollowFleetServerRename(route.ConfigPath, name, new_name, link);
  auto l = RespondWithServerList(route, nullptr, true);
  LogServerChange("guardian_server_renamed", new_name, l);
  return l.resp;
}

Response ReplaceServerLinkAction(const ServersRoute& route, const api::ServersRequest& req, uint32_t uid) {
  std::string name = Trimmed(req.Name), link = Trimmed(req.Link), udp = Trimmed(req.UDP);
  base::Logf("guardian_server_replace_requested name=%q uid=%d has_udp=%t clear_udp=%t", name, uid,
             !udp.empty(), req.ClearUDP);
  if (name.empty() || link.empty()) {
    base::Logf("guardian_server_replace_failed reason=bad_request name=%q", name);
    return Code(400, "servers_bad_request");
  }
  std::string stored;
  {
    auto edit = Edit(route);
    auto list = setup::ListServers(route.ConfigPath);
    if (!list.ok()) return ReadFailed(route, list.error());
    const config::Server* entry = nullptr;
    for (const auto& s : list->Servers)
      if (!entry && setup::SameServerName(s.Name, name)) entry = &s;
    if (!entry) {
      base::Logf("guardian_server_replace_rejected reason=unknown_name name=%q", name);
      return Code(400, "servers_unknown_name");
    }
    auto h = setup::FindLinkHost(link);
    if (!h || h->empty()) {
      base::Logf("guardian_server_replace_rejected reason=bad_link name=%q", name);
      return Code(400, "servers_replace_failed");
    }
    if (!udp.empty()) {
      auto uh = setup::FindLinkHost(udp);
      if (!uh || uh->empty()) {
        base::Logf("guardian_server_replace_rejected reason=bad_udp_link name=%q", name);
        return Code(400, "servers_replace_failed");
      }
    }
    // Asking to clear the UDP link and to set one contradict each other, so neither is guessed at.
    if (req.ClearUDP && !udp.empty()) {
      base::Logf("guardian_server_replace_rejected reason=clear_udp_with_udp name=%q", name);
      return Code(400, "servers_bad_request");
    }
    // Three cases: ClearUDP gives an empty link, a link in the request replaces the old one, and
    // with neither the entry's UDP link is kept.
    std::string new_udp = req.ClearUDP ? "" : (!udp.empty() ? udp : Trimmed(entry->UDP));
    // The stored spelling is kept beyond this block for the log line after the edit.
    stored = entry->Name;
    if (Error e = setup::ReplaceServerLink(route.ConfigPath, stored, link, new_udp)) {
      base::Logf("guardian_server_replace_failed name=%q err=%v", name, e);
      return Code(400, "servers_replace_failed");
    }
  }
  auto l = RespondWithServerList(route, nullptr, true);
  LogServerChange("guardian_server_replaced", stored, l);
  return l.resp;
}

Response NameSingleServer(const ServersRoute& route, const api::ServersRequest& req, uint32_t uid) {
  std::string name;
  {
    auto edit = Edit(route);
    // Read under the lock, so the migration below works on the file that was just judged to be of
    // the old form.
    ConfigView view = ReadConfigView(route.ConfigPath);
    if (!LegacySingleServer(view)) {
      edit.unlock();
      // Nothing to name is not an error: the caller gets the list as it is, and OnSaved is not run
      // because nothing was saved.
      return RespondWithServerList(route).resp;
    }
    name = Trimmed(req.NewName);
    // Without a chosen name the server is named after its link's host, and that name is validated
    // just like a chosen one.
    if (name.empty()) name = setup::LinkHost(view.parsed->Server);
    base::Logf("guardian_server_name_single_requested name=%q uid=%d", name, uid);
    if (config::ValidateServerName(name)) return Code(400, "servers_bad_name");
    if (Error e = setup::MigrateLegacyServer(route.ConfigPath, name)) {
      base::Logf("guardian_server_name_single_failed name=%q err=%v", name, e);
      return Code(400, "servers_rename_failed");
    }
  }
  auto l = RespondWithServerList(route, nullptr, true);
  LogServerChange("guardian_server_named", name, l);
  return l.resp;
}

Response ProbeServers(const ServersRoute& route, uint32_t uid) {
  if (!route.Probe) return One(501, "error", "probe unavailable");
  auto snap = ServersSnapshot(route);
  if (!snap.ok()) return ReadFailed(route, snap.error());
  base::Logf("guardian_server_probe_requested count=%d uid=%d", snap->Servers->size(), uid);
  // Servers are probed one after another, so the answer takes as long as all the probes together.
  // A failed probe is noted in its own entry and the rest still run.
  for (auto& e : *snap->Servers) {
    api::ProbeReport p;
    if (e.Host.empty()) {
      p.Error = "no host could be parsed out of the link";
      p.ErrorCode = "link_unparsed";
    } else if (auto r = route.Probe(e.Host, static_cast<int>(e.Port)); !r.ok()) {
      // The probe itself could not be carried out, which says nothing about the server: Measured
      // stays false and the code points at the Core.
      base::Logf("guardian_server_probe_failed host=%s err=%v", LogWord(e.Host), r.error());
      p.Error = "could not measure (is qv running?)";
      p.ErrorCode = "core_unreachable";
    } else {
      // Means that a measurement was made, not that it succeeded; Reachable and the error fields
      // tell its outcome.
      p.Measured = true;
      p.Reachable = r->Reachable;
      p.RTTMS = r->RTTMS;
      p.Error = r->Error;
      p.ErrorCode = r->ErrorCode;
    }
    e.Probe = p;
  }
  return JSONText(200, api::Marshal(*snap));
}

Response SetServersAutoSwitch(const ServersRoute& route, const api::ServersRequest& req, uint32_t uid) {
  // A missing `enabled` is refused, so that it is not taken for false and does not turn the switch
  // off.
  if (!req.Enabled) return Code(400, "servers_bad_request");
  Error err;
  {
    // Guards the settings file with the same mutex as config.yaml edits.
    auto edit = Edit(route);
    err = localsettings::Update(route.SettingsPath,
                                [&](localsettings::Settings& s) { s.ServersAutoSwitch = *req.Enabled; });
  }
  if (err) {
    base::Logf("guardian_servers_auto_switch_write_failed err=%v", err);
    return Code(500, "servers_write_failed");
  }
  base::Logf("guardian_servers_auto_switch enabled=%v uid=%d", *req.Enabled, uid);
  return RespondWithServerList(route, nullptr, true).resp;
}

Response ApplyServerChange(const ServersRoute& route, Request& r) {
  // Does not wait: while another change holds the lock, this one gets 409 before its body is read.
  // Held until the return, it covers every POST action, probes included.
  auto held = route.SwitchLock ? route.SwitchLock->Try() : std::unique_lock<std::mutex>();
  if (route.SwitchLock && !held.owns_lock()) {
    base::Logf("guardian_server_switch_rejected reason=busy");
    return Code(409, "servers_switch_busy");
  }
  auto [uid, got] = PeerUIDFrom(r);
  if (!got) uid = 0;
  auto req = DecodeFirstRefusingUnknown<api::ServersRequest>(r.Body, kServersLimit);
  if (!req.ok()) {
    base::Logf("guardian_server_request_rejected reason=bad_json uid=%d err=%v", uid, req.error());
    return Code(400, "servers_bad_request");
  }
  // Case and outer spaces do not matter: " Add " is taken as "add".
  std::string action = base::ToLower(base::TrimSpace(req->Action));
  // No action means a switch to the named server. SwitchToNamedServer is handed ConfigEdit,
  // OnSaved and FleetIssueSoon, so this path takes no edit lock and returns before the
  // FleetIssueSoon call below.
  if (action.empty()) {
    serverswitch::SwitchRequest sw{route.ConfigPath, req->Name,        base::Sprintf("uid=%d", uid),
                                   route.LiveSwitch, route.ConfigEdit, route.FleetIssueSoon,
                                   route.OnSaved};
    auto a = serverswitch::SwitchToNamedServer(sw);
    // An answer without a body is a refusal, and only its code is passed on; the watch hears of a
    // switch only when there is a body.
    if (!a.Body) return Code(a.Status, a.Code);
    if (route.Watch) route.Watch->NoteServerAddressSwitch(a.Body->Name, a.Body->Host, a.Body->Applied, a.Body->Outcome);
    return JSONText(a.Status, api::Marshal(*a.Body));
  }
  if (action == "probe") return ProbeServers(route, uid);
  if (action == "auto_switch") return SetServersAutoSwitch(route, *req, uid);
  // Unknown actions must be turned away here, because the last else further down takes whatever is
  // left for name_single.
  if (action != "add" && action != "remove" && action != "rename" && action != "replace" &&
      action != "name_single") {
    base::Logf("guardian_server_action_rejected action=%q uid=%d", action, uid);
    return Code(400, "servers_unknown_action");
  }
  if ((action == "remove" || action == "rename" || action == "replace") &&
      MemberManagedServer(route.ConfigPath, req->Name)) {
    base::Logf("guardian_server_%s_rejected reason=fleet_managed name=%q uid=%d", action, Trimmed(req->Name),
               uid);
    return Code(409, "servers_fleet_managed");
  }
  Response out;
  if (action == "add")
    out = AddServerEntry(route, *req, uid);
  else if (action == "remove")
    out = RemoveServerEntry(route, *req, uid);
  else if (action == "rename")
    out = RenameServerEntry(route, *req, uid);
  else if (action == "replace")
    out = ReplaceServerLinkAction(route, *req, uid);
  else
    out = NameSingleServer(route, *req, uid);
  // Judged by status alone, so a name_single that found nothing to do also triggers it.
  if (out.Status == 200 && route.FleetIssueSoon) route.FleetIssueSoon();
  return out;
}

}  // namespace

// Only a failure to read the server list fails the snapshot. An unreadable history, a silent Core,
// unreadable settings or fleet state just leave their parts out.
base::Result<api::ServerListResponse> ServersSnapshot(const ServersRoute& route) {
  auto list = setup::ListServers(route.ConfigPath);
  if (!list.ok()) return list.error();
  api::ServerListResponse resp;
  resp.Servers = ServerEntries(list->Servers, list->Current);
  auto& entries = *resp.Servers;
  auto history = LoadThroughput(route.ThroughputPath);
  if (!history.ok()) base::Logf("guardian_throughput_history_unreadable err=%v", history.error());
  std::optional<CoreLiveStatus> live = route.LiveStatus ? route.LiveStatus() : std::nullopt;
  std::optional<size_t> peak_owner;
  if (live) {
    auto hosts = HostMatches(entries, live->Server);
    auto running = RunningServerForTransport(list->Servers, *live);
    // The transport match alone names the running server; the live peak needs the stricter test
    // that follows.
    if (running) resp.Running = list->Servers[*running].Name;
    // The live peak is credited only when one single entry has the Core's host and the transport
    // match names that same entry. With two entries on one host, hosts.size() is 2 and neither
    // gets it, since the figure could belong to the other.
    if (hosts.size() == 1 && running && entries[hosts[0]].Name == list->Servers[*running].Name)
      peak_owner = hosts[0];
  }
  base::Time now = route.Now ? route.Now() : std::chrono::system_clock::now();
  if (history.ok())
    for (auto& e : entries) {
      // An exact lookup by name, so a peak recorded under an earlier name or spelling is not
      // shown.
      auto it = history->find(e.Name);
      if (it == history->end()) continue;
      const auto& p = it->second;
      // A time after now, as when the clock was set back, would give a negative age, so the record
      // is skipped.
      if (p.peak_bps <= 0 || base::IsZero(p.observed_at) || p.observed_at > now) continue;
      e.PeakBPS = p.peak_bps;
      e.PeakAgeSeconds = WholeSeconds(p.observed_at, now);
    }
  // Runs after the remembered peaks and replaces the one for this server, with the same guards. A
  // set peak_owner implies that live holds a value.
  if (peak_owner && live->PeakBPS > 0 && !base::IsZero(live->PeakAt) && live->PeakAt <= now) {
    for (auto& e : entries)
      if (setup::SameServerName(e.Name, entries[*peak_owner].Name)) {
        e.PeakBPS = live->PeakBPS;
        e.PeakAgeSeconds = WholeSeconds(live->PeakAt, now);
        break;
      }
  }
  resp.Current = list->Current;
  resp.ConfigPath = platform::WindowsPathOf(route.ConfigPath);
  ConfigView view = ReadConfigView(route.ConfigPath);
  // Also true for a file that could not be read, so the block below needs parsed as well before it
  // describes the one server.
  resp.SingleServer = !view.has_list;
  if (resp.SingleServer && view.parsed) {
    std::string host = setup::LinkHost(view.parsed->Server);
    if (!Trimmed(host).empty()) {
      api::ServerEntry cs;
      cs.Host = host;
      cs.Port = setup::LinkPort(view.parsed->Server);
      cs.Current = true;
      resp.CurrentServer = cs;
      if (live) {
        bool running = HostEquals(host, live->Server);
        // A reported digest overrules the host comparison both ways: the same host with another
        // transport is not running, and a matching transport counts even when the host text
        // differs. The host decides only when no digest came.
        if (!live->TransportDigest.empty()) {
          running = false;
          for (const auto& t : view.parsed->Transports)
            running = running || fleetblob::MatchesPrimaryTransport(t, view.parsed->UDP.Transport,
                                                                    live->TransportDigest);
        }
        // Set only when the Core answered; left unset, it means unknown rather than not running.
        resp.CurrentServerRunning = running;
      }
    }
  }
  if (auto local = localsettings::Load(route.SettingsPath); local.ok())
    resp.AutoSwitch = local->ServersAutoSwitch;
  AnnotateFleet(route.ConfigPath, list->Servers, resp);
  return resp;
}

Response ServeServers(Request& r, const ServersRoute& route) {
  // Comes first, so an unauthorized peer gets the same 403 whatever the method or configuration.
  if (!AuthorizeOwnerPeer(r, route.OwnerUID)) return One(403, "error", "servers require owner or root peer");
  if (base::TrimSpace(route.ConfigPath).empty())
    return One(501, "error", "servers unavailable: no config path");
  // Reads without the switch lock, so the list can be fetched while a change is under way.
  if (r.Method == "GET") {
    auto snap = ServersSnapshot(route);
    if (!snap.ok()) return ReadFailed(route, snap.error());
    return JSONText(200, api::Marshal(*snap));
  }
  if (r.Method != "POST") return One(405, "error", "method not allowed");
  return ApplyServerChange(route, r);
}

std::optional<CoreLiveStatus> FetchCoreLiveStatus(const std::string& socket_path) {
  // Starts from a background context, so the wait is bounded by these 3 seconds and not by the
  // caller leaving.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto r = coreapi::FetchStatusReportContext(ctx, socket_path);
  cancel({});
  // Any failure becomes "no live status"; a snapshot then has no running server and no live peak.
  if (!r.ok()) return std::nullopt;
  CoreLiveStatus s;
  s.Server = r->Server;
  s.TransportDigest = r->TransportDigest;
  s.UDPMode = r->UDPMode;
  s.PeakBPS = r->PeakBPS;
  s.PeakAt = r->PeakAt;
  return s;
}

base::Result<CoreProbe> ProbeThroughCore(const std::string& socket_path, const std::string& host, int port) {
  // Sets no time limit of its own; how long this takes is up to the probe call.
  auto r = coreapi::ProbeControlContext(base::Context::Background(), socket_path, host, port);
  // An error here means that no measurement came back. A measurement that went badly is a normal
  // result with its own Error and ErrorCode, and ProbeServers reports the two differently.
  if (!r.ok()) return r.error();
  return CoreProbe{r->Reachable, r->RTTMS, r->Error, r->ErrorCode};
}

}  // namespace qv::localapi
