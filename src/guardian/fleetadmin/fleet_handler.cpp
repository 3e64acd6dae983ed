/*
 * Answers the fleet actions of the Guardian's local API. ServeFleet checks the caller and the
 * request, then hands the action to one function. Actions backed by a handler in HandlerDeps are
 * sent on before the admin lock is taken; the rest run under it. A change loads the admin state,
 * edits that copy, saves it whole and, where servers must learn of it, marks an issue as owed, so
 * an early return leaves the stored state as it was. Answers are mostly built from FleetView,
 * which carries no credentials; functions that hand some out add them themselves.
 */
#include <algorithm>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/decode.h"
#include "guardian/localapi/localapi.h"
#include "model/qvlink/qvlink.h"
#include "core/setup/identity.h"

namespace qv::fleetadmin {

using base::Error;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using localapi::Request;
using localapi::Response;

namespace {

// 1 << 20 is 1,048,576 bytes; ServeFleet cuts the body to this length before decoding it.
constexpr size_t kBodyLimit = 1 << 20;

// The "error" key is left out when there is no sentence, so a client should go by the code.
Response codeBody(int status, const std::string& code, const std::string& error = "") {
  base::Json j = base::Json::object();
  j["code"] = code;
  if (!error.empty()) j["error"] = error;
  return localapi::JSONAnswer(status, j);
}
// Used by the checks that come before an action is known; these answers have no "code" key.
Response errorBody(int status, const std::string& sentence) {
  base::Json j = base::Json::object();
  j["error"] = sentence;
  return localapi::JSONAnswer(status, j);
}
Response ok(const FleetResponse& r) {
  return localapi::JSONText(200, guardianapi::Marshal(r));
}
// The cause goes to the log only; the caller gets the same 500 and code for every internal
// failure.
Response failed(const std::string& action, const Error& e) {
  base::Logf("guardian_fleet_failed action=%s err=%v", action, e);
  return codeBody(500, "fleet_failed");
}

// HandlerDeps may supply its own clock, which makes the times in slots and codes repeatable.
int64_t unixNow(const HandlerDeps& d) {
  auto t = d.Now ? d.Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Changes ASCII letters only. The bytes of other UTF-8 letters stay as they are, so names that
// differ in the case of an accented letter remain different.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Matches without regard to ASCII case or to blanks around the wanted name, and returns the first
// hit. The pointer goes into st.Members and is dead once that vector grows.
fleetstate::AdminMember* findMember(fleetstate::AdminState& st, const std::string& name) {
  std::string want = lower(std::string(base::TrimSpace(name)));
  for (auto& m : st.Members)
    if (lower(m.Name) == want) return &m;
  return nullptr;
}

bool hasServer(const fleetstate::AdminState& st, const std::string& id) {
  for (const auto& s : st.Servers)
    if (s.ID == id) return true;
  return false;
}

// Removes every copy of the id; an id that is not there changes nothing.
void dropAll(std::vector<std::string>& v, const std::string& id) {
  v.erase(std::remove(v.begin(), v.end(), id), v.end());
}

// An empty device marks the credential shared by the whole member, as opposed to that of one slot.
guardianapi::FleetCredential credOf(const std::string& member, const std::string& device,
                                    const fleet::Credential& c) {
  return {member, device, c.UUID, c.HY2Password};
}

// The admin state for a change; an answer when there is none to change.
struct ForChange {
  fleetstate::AdminState St;
  // When set, St was not filled in, so callers return this before they touch St.
  std::optional<Response> Refusal;
};
// A store that cannot be read is a 500, a store that does not exist a 409. The callers run under
// the lock ServeFleet holds, which keeps another locked action from slipping in between this load
// and their save.
ForChange loadAdminForChange(const std::string& path, const std::string& action) {
  ForChange f;
  auto loaded = fleetstate::LoadAdminState(path);
  if (!loaded.ok()) {
    f.Refusal = failed(action, loaded.error());
  } else if (!loaded->Exists) {
    f.Refusal = codeBody(409, "fleet_not_initialized");
  } else {
    f.St = std::move(loaded->State);
  }
  return f;
}

Error save(const std::string& path, const fleetstate::AdminState& st) {
  return fleetstate::SaveFleetSecret(path, fleetstate::ToJSON(st));
}

// d and req are references to what ServeFleet holds, so a Ctx must not outlive that call.
struct Ctx {
  const HandlerDeps& d;
  std::string adminPath;
  const FleetRequest& req;
};

// ---- init, backup, restore ----

Response fleetInit(const Ctx& c) {
  auto name = fleetstate::ValidAdminName(c.req.Admin);
  if (!name)
    return codeBody(400, "fleet_invalid",
                    "the admin name must be 1–64 characters with no control characters");
  auto loaded = fleetstate::LoadAdminState(c.adminPath);
  // A state that exists but cannot be loaded stops here, so init does not write a new fleet over
  // it.
  if (!loaded.ok()) return failed("init", loaded.error());
  if (loaded->Exists) return codeBody(409, "fleet_already_initialized");
  auto st = fleetstate::NewAdminState(*name);
  if (!st.ok()) return failed("init", st.error());
  if (Error e = save(c.adminPath, *st)) return failed("init", e);
  base::Logf("guardian_fleet_initialized fleet_id=%s", st->FleetID);
  return ok(FleetView(*st));
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one per character: "né"
// has three bytes and counts as 2.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

Response fleetBackup(const Ctx& c) {
  // The minimum is in characters and not bytes: seven accented letters take 14 bytes and are still
  // refused.
  if (codePoints(c.req.Passphrase) < 8) return codeBody(400, "fleet_weak_passphrase");
  auto loaded = fleetstate::LoadAdminState(c.adminPath);
  if (!loaded.ok()) return failed("backup", loaded.error());
  if (!loaded->Exists) return codeBody(409, "fleet_not_initialized");
  auto blob = fleetstate::SealAdminBackup(c.req.Passphrase, loaded->State);
  if (!blob.ok()) return failed("backup", blob.error());
  FleetResponse r = FleetView(loaded->State);
  r.Blob = *blob;
  return ok(r);
}

Response fleetRestore(const Ctx& c) {
  // The backup is opened before the present state is looked at, so a wrong passphrase is reported
  // first and leaves the store alone.
  auto st = fleetstate::OpenAdminBackup(c.req.Blob, c.req.Passphrase);
  if (!st.ok()) {
    if (base::Is(st.error(), fleetstate::ErrWrongPassphrase)) return codeBody(400, "fleet_wrong_passphrase");
    if (base::Is(st.error(), fleetstate::ErrNotABackup)) return codeBody(400, "fleet_not_a_backup");
    return failed("restore", st.error());
  }
  auto loaded = fleetstate::LoadAdminState(c.adminPath);
  // Serves the log line only; it is also false when the old state could not be read.
  bool replaced = loaded.ok() && loaded->Exists;
  // Without Force, both an unreadable state and an existing one stop the restore. With Force
  // either is overwritten.
  if (!c.req.Force) {
    if (!loaded.ok()) return failed("restore", loaded.error());
    if (loaded->Exists) return codeBody(409, "fleet_already_initialized");
  }
  if (Error e = save(c.adminPath, *st)) return failed("restore", e);
  base::Logf("guardian_fleet_restored fleet_id=%s forced=%v replaced=%v", st->FleetID, c.req.Force, replaced);
  return ok(FleetView(*st));
}

// ---- status ----

void addMemberStatus(FleetResponse& r, const std::string& configPath, const fleetstate::MemberState& m) {
  r.Member = m.Member;
  r.MemberOf = m.Admin;
  r.Applied = m.AppliedVersion;
  r.CurrentRemoved = m.CurrentRemoved;
  r.Device = m.Device;
  r.MemberRevoked = m.Revoked;
  // A rejection is shown ahead of an ordinary error when both are recorded.
  r.LastCode = !m.LastRejected.empty() ? m.LastRejected : m.LastError;
  // The config supplies only the server names, so failing to read it sets a flag and keeps the
  // fields already filled.
  auto cfg = fleetstate::ReadFleetConfig(configPath);
  if (!cfg.ok()) {
    r.ServersUnreadable = true;
    return;
  }
  // With servers A, B and C and B as the current one, the list becomes A and C.
  for (const auto& s : cfg->Servers)
    if (s.Name != cfg->Current) r.OtherServers.push_back(s.Name);
}

Response fleetStatus(const Ctx& c, const Request& req) {
  if (c.req.Refresh && c.d.PullNow) {
    // The pull runs on when the caller gives up; a Guardian shutdown ends it.
    auto [pctx, cancel] = base::WithTimeout(req.Lifetime, std::chrono::seconds(135));
    base::Error e = c.d.PullNow(pctx);
    cancel({});
    // A failed pull is logged and no more; the answer then reports what is already stored.
    if (e) base::Logf("guardian_fleet_pull_now_failed err=%v", e);
  }
  auto r = FleetStatusResponse(c.adminPath, c.d.ConfigPath);
  if (!r.ok()) return failed("status", r.error());
  return ok(*r);
}

// ---- issue ----

// Detached from the caller: the issue runs on if the command gives up, and ends with the daemon.
Response fleetIssueAction(const Ctx& c, const Request& req) {
  auto [ictx, cancel] = base::WithTimeout(req.Lifetime, std::chrono::seconds(150));
  auto out = c.d.Issue(ictx);
  cancel({});
  // The three expected conditions get a 409 with their own code; any other error becomes the
  // general 500.
  if (!out.ok()) {
    if (base::Is(out.error(), ErrIssueBusy)) return codeBody(409, "fleet_issue_busy");
    if (base::Is(out.error(), ErrNotProtected)) return codeBody(409, "fleet_not_protected");
    if (base::Is(out.error(), ErrNoFleet)) return codeBody(409, "fleet_not_initialized");
    return failed("issue", out.error());
  }
  fleetstate::AdminState st;
  {
    // ServeFleet sends "issue" here before taking this lock, so it is not taken twice. It covers
    // only the copying of the state, not the issue above.
    std::lock_guard lock(fleetstate::FleetAdminLock());
    auto loaded = fleetstate::LoadAdminState(c.adminPath);
    if (!loaded.ok()) return failed("issue", loaded.error());
    // The issue has just succeeded, so a missing state here counts as an internal failure and not
    // as "not initialized".
    if (!loaded->Exists) return failed("issue", ErrNoFleet);
    st = loaded->State;
  }
  FleetResponse r = FleetView(st);
  // The outcomes carry server ids only. The name is looked up in the state just loaded and stays
  // empty if the server is no longer listed.
  for (const auto& o : *out) {
    guardianapi::FleetPush p;
    p.ServerID = o.Server;
    for (const auto& s : st.Servers)
      if (s.ID == o.Server) p.Name = s.Name;
    p.Pushed = o.Pushed;
    p.Code = o.Err;
    p.Missing = o.Missing;
    r.Pushes.push_back(p);
  }
  return ok(r);
}

// ---- servers and members ----

Response fleetServerAdd(const Ctx& c) {
  auto ssh = fleetstate::ValidSSHTarget(c.req.SSH);
  if (!ssh)
    return codeBody(400, "fleet_invalid",
                    "--ssh must be user@host or an ssh_config alias (no spaces, not starting with -)");
  auto f = loadAdminForChange(c.adminPath, "server_add");
  if (f.Refusal) return *f.Refusal;
  auto cfg = fleetstate::ReadFleetConfig(c.d.ConfigPath);
  if (!cfg.ok()) return failed("server_add", cfg.error());
  std::string name(base::TrimSpace(c.req.Name));
  // Points into cfg->Servers, so cfg has to live as long as entry is used.
  const config::Server* entry = nullptr;
  for (const auto& s : cfg->Servers)
    if (setup::SameServerName(s.Name, name)) {
      entry = &s;
      break;
    }
  if (!entry)
    return codeBody(400, "fleet_invalid",
                    "there is no server by that name in your server list (qv server list shows them; add it "
                    "first with qv server add or qv server deploy)");
  // A wrapped link is unwrapped first. One that does not decode becomes an empty string, which the
  // check below refuses.
  std::string link(base::TrimSpace(entry->Link));
  if (link.rfind(qvlink::kPrefix, 0) == 0) {
    auto d = qvlink::Decode(link);
    link = d.ok() ? *d : std::string();
  }
  if (!fleet::StripCredential(link).ok() || link.rfind("vless://", 0) != 0)
    return codeBody(400, "fleet_invalid",
                    "only a VLESS-REALITY server (the kind qv server up installs) can be part of a fleet");
  // Each known server is compared with a list holding just the chosen entry, which tells whether
  // it already belongs to the fleet. The loop does not stop at a hit, so the last match wins.
  fleetstate::AdminServer* target = nullptr;
  for (auto& s : f.St.Servers) {
    auto i = fleetstate::AdminConfigServer({*entry}, s);
    if (i) target = &s;
  }
  // Only a server without a match gets a new id. The pointer is taken after push_back, which may
  // move the elements.
  if (!target) {
    auto id = fleetstate::RandomHex(8);
    if (!id.ok()) return failed("server_add", id.error());
    f.St.Servers.push_back({*id, entry->Name, "", ""});
    target = &f.St.Servers.back();
  }
  // A server added again keeps its id and has these fields refreshed, so the Ready lists that name
  // it stay valid.
  target->SSH = *ssh;
  target->Name = entry->Name;
  target->MatchKey = setup::ServerMatchKey(link);
  std::string id = target->ID;
  if (Error e = save(c.adminPath, f.St)) return failed("server_add", e);
  // Marked only after the save, so a failed write leaves no issue owed for a change that was not
  // stored.
  MarkFleetIssueOwed(c.adminPath);
  base::Logf("guardian_fleet_server_added server=%s", id);
  FleetResponse r = FleetView(f.St);
  r.ServerID = id;
  // Gathers the credentials the new server has to accept, leaving out revoked members.
  for (const auto& m : f.St.Members) {
    if (m.Revoked) continue;
    // The shared credential counts if some server already has it or if the member has no slots. A
    // member with one slot and an empty Ready gets only the slot's credential; one with neither
    // gets the shared one.
    if (!m.SharedRetired && (!m.Ready.empty() || m.Slots.empty()))
      r.Creds.push_back(credOf(m.Name, "", m.Cred));
    // Spare slots are included along with issued ones, since a slot must be ready on every server
    // before fleetDeviceIssue will pick it.
    for (const auto& s : m.Slots)
      if (s.State != "removed") r.Creds.push_back(credOf(m.Name, s.ID, s.Cred));
  }
  return ok(r);
}

Response fleetMemberAdd(const Ctx& c) {
  auto name = fleetstate::ValidAdminName(c.req.Name);
  if (!name)
    return codeBody(400, "fleet_invalid",
                    "the member name must be 1–64 characters with no control characters");
  auto f = loadAdminForChange(c.adminPath, "member_add");
  if (f.Refusal) return *f.Refusal;
  // Adding a known member again is no error: nothing is written and the stored credential is
  // returned once more. Only a revoked member or one with a retired shared credential is refused.
  fleetstate::AdminMember* m = findMember(f.St, *name);
  if (m && m->Revoked) return codeBody(409, "fleet_member_revoked");
  if (m && m->SharedRetired) return codeBody(409, "fleet_shared_retired");
  if (!m) {
    auto made = fleetstate::NewAdminMember(*name);
    if (!made.ok()) return failed("member_add", made.error());
    f.St.Members.push_back(*made);
    if (Error e = save(c.adminPath, f.St)) return failed("member_add", e);
    base::Logf("guardian_fleet_member_added members=%d", static_cast<int64_t>(f.St.Members.size()));
    // Taken after push_back, as the growth may have moved the members.
    m = &f.St.Members.back();
  }
  FleetResponse r = FleetView(f.St);
  r.Creds.push_back(credOf(m->Name, "", m->Cred));
  // A code is made only once some server holds the credential; until then the answer has the
  // credential alone. The null slot asks for a code on the shared credential, where
  // fleetDeviceIssue passes a slot.
  if (!m->Ready.empty()) {
    auto cfg = fleetstate::ReadFleetConfig(c.d.ConfigPath);
    if (!cfg.ok()) return failed("member_add", cfg.error());
    auto code = EnrollmentCode(*cfg, nullptr, unixNow(c.d), f.St, *m);
    if (!code.ok()) return failed("member_add", code.error());
    r.Code = *code;
  }
  return ok(r);
}

Response fleetMemberReady(const Ctx& c) {
  auto f = loadAdminForChange(c.adminPath, "member_ready");
  if (f.Refusal) return *f.Refusal;
  fleetstate::AdminMember* m = findMember(f.St, c.req.Name);
  if (!m) return codeBody(409, "fleet_member_unknown");
  if (m->Revoked) return codeBody(409, "fleet_member_revoked");
  if (m->SharedRetired) return codeBody(409, "fleet_shared_retired");
  if (!hasServer(f.St, c.req.ServerID)) return codeBody(409, "fleet_server_unknown");
  // Reporting the same server twice succeeds the second time without a write or a new owed issue.
  if (std::find(m->Ready.begin(), m->Ready.end(), c.req.ServerID) == m->Ready.end()) {
    m->Ready.push_back(c.req.ServerID);
    if (Error e = save(c.adminPath, f.St)) return failed("member_ready", e);
    MarkFleetIssueOwed(c.adminPath);
  }
  return ok(FleetView(f.St));
}

Response fleetMemberRm(const Ctx& c) {
  auto f = loadAdminForChange(c.adminPath, "member_rm");
  if (f.Refusal) return *f.Refusal;
  fleetstate::AdminMember* m = findMember(f.St, c.req.Name);
  if (!m) return codeBody(409, "fleet_member_unknown");
  // Removal takes two kinds of call. One without a server revokes the member and returns the
  // credentials; then one per server records that they are gone from it. The second kind is
  // refused while the member is not revoked.
  if (!c.req.ServerID.empty()) {
    if (!m->Revoked) return codeBody(409, "fleet_member_not_revoked");
    dropAll(m->Ready, c.req.ServerID);
    for (auto& s : m->Slots) dropAll(s.Ready, c.req.ServerID);
  } else if (!m->Revoked) {
    // The Ready lists are kept on purpose: they still tell which servers hold the credentials,
    // until the calls that name a server clear them.
    m->Revoked = true;
    for (auto& s : m->Slots) s.State = "removed";
    base::Logf("guardian_fleet_member_revoked servers_holding=%d device_credentials=%d",
               static_cast<int64_t>(m->Ready.size()), static_cast<int64_t>(m->Slots.size()));
  }
  if (Error e = save(c.adminPath, f.St)) return failed("member_rm", e);
  MarkFleetIssueOwed(c.adminPath);
  FleetResponse r = FleetView(f.St);
  // A repeated call without a server changes no flag but returns the credentials again, so an
  // interrupted removal can be taken up.
  if (c.req.ServerID.empty()) {
    r.Creds.push_back(credOf(m->Name, "", m->Cred));
    for (const auto& s : m->Slots) r.Creds.push_back(credOf(m->Name, s.ID, s.Cred));
  }
  return ok(r);
}

// ---- device slots ----

constexpr const char* kDeviceNameError = "the device name must be 1–64 characters with no control characters";

Response fleetSelf(const Ctx& c) {
  auto name = fleetstate::ValidAdminName(c.req.Name);
  if (!name)
    return codeBody(400, "fleet_invalid", "the name must be 1–64 characters with no control characters");
  auto f = loadAdminForChange(c.adminPath, "self");
  if (f.Refusal) return *f.Refusal;
  fleetstate::AdminMember* m = findMember(f.St, *name);
  if (m && m->Revoked) return codeBody(409, "fleet_member_revoked");
  if (!m) {
    auto made = fleetstate::NewAdminMember(*name);
    if (!made.ok()) return failed("self", made.error());
    f.St.Members.push_back(*made);
    m = &f.St.Members.back();
  }
  // Stores the spelling in the member list, which may differ in case from the name in the request.
  f.St.Self = m->Name;
  if (Error e = save(c.adminPath, f.St)) return failed("self", e);
  return ok(FleetView(f.St));
}

// The member of a slot action, or the answer that refuses it.
struct DeviceMember {
  ForChange F;
  // Points into F.St.Members. Moving the struct keeps those elements in place, but a copy's M
  // would still point into the original.
  fleetstate::AdminMember* M = nullptr;
};
// For a revoked member both M and the refusal are set, so callers must test the refusal and not M.
DeviceMember loadDeviceMember(const Ctx& c, const std::string& action) {
  DeviceMember d;
  d.F = loadAdminForChange(c.adminPath, action);
  if (d.F.Refusal) return d;
  d.M = findMember(d.F.St, c.req.Name);
  if (!d.M)
    d.F.Refusal = codeBody(409, "fleet_member_unknown");
  else if (d.M->Revoked)
    d.F.Refusal = codeBody(409, "fleet_member_revoked");
  return d;
}

// Ids are compared exactly, unlike member names.
fleetstate::AdminSlot* findSlot(fleetstate::AdminMember& m, const std::string& id) {
  for (auto& s : m.Slots)
    if (s.ID == id) return &s;
  return nullptr;
}

Response fleetSlotsAdd(const Ctx& c) {
  auto d = loadDeviceMember(c, "slots_add");
  if (d.F.Refusal) return *d.F.Refusal;
  size_t spare = 0;
  // The comparison adds 1 for a spare slot and 0 for any other.
  for (const auto& s : d.M->Slots) spare += s.State == "spare";
  // Tops the member up to five spares: with 3 in stock 2 are made, with 5 or more none, and then
  // nothing is written.
  if (spare < 5) {
    size_t n = 5 - spare;
    // Built apart from the member, so a failure halfway returns before any new slot is attached.
    std::vector<fleetstate::AdminSlot> made;
    for (size_t i = 0; i < n; ++i) {
      auto id = fleetstate::RandomHex(8);
      auto cred = fleetstate::NewMemberCredential();
      if (!id.ok()) return failed("slots_add", id.error());
      if (!cred.ok()) return failed("slots_add", cred.error());
      fleetstate::AdminSlot s;
      s.ID = *id;
      s.Cred = *cred;
      s.State = "spare";
      made.push_back(s);
    }
    d.M->Slots.insert(d.M->Slots.end(), made.begin(), made.end());
    if (Error e = save(c.adminPath, d.F.St)) return failed("slots_add", e);
    base::Logf("guardian_fleet_slots_added count=%d", static_cast<int64_t>(n));
  }
  FleetResponse r = FleetView(d.F.St);
  // Returns every spare, old ones too, so a repeated call hands out the same credentials again.
  for (const auto& s : d.M->Slots)
    if (s.State == "spare") r.Creds.push_back(credOf(d.M->Name, s.ID, s.Cred));
  return ok(r);
}

Response fleetSlotReady(const Ctx& c) {
  auto d = loadDeviceMember(c, "slot_ready");
  if (d.F.Refusal) return *d.F.Refusal;
  fleetstate::AdminSlot* s = findSlot(*d.M, c.req.Device);
  if (!s) return codeBody(409, "fleet_device_unknown");
  if (!hasServer(d.F.St, c.req.ServerID)) return codeBody(409, "fleet_server_unknown");
  if (s->State == "removed") return codeBody(409, "fleet_device_removed");
  // As with a member's shared credential, a repeated report succeeds without a write.
  if (std::find(s->Ready.begin(), s->Ready.end(), c.req.ServerID) == s->Ready.end()) {
    s->Ready.push_back(c.req.ServerID);
    if (Error e = save(c.adminPath, d.F.St)) return failed("slot_ready", e);
    MarkFleetIssueOwed(c.adminPath);
  }
  return ok(FleetView(d.F.St));
}

// A batch of credentials recorded as on one server, each as member_ready or slot_ready would,
// with one write of the admin file for all of them: provisioning a server hands over every
// credential of the fleet at once, and a write per credential made it grow with the square of
// the fleet. One that cannot be recorded is answered in not_ready with its code; the others are.
Response fleetCredsReady(const Ctx& c) {
  if (c.req.Ready.empty()) return codeBody(400, "fleet_invalid", "no credentials were named");
  auto f = loadAdminForChange(c.adminPath, "creds_ready");
  if (f.Refusal) return *f.Refusal;
  if (!hasServer(f.St, c.req.ServerID)) return codeBody(409, "fleet_server_unknown");
  // Built once, so each item is a lookup and not a scan of the members. emplace keeps the first of
  // two equal names, the one findMember would return. The pointers hold because no member is added
  // below.
  std::unordered_map<std::string, fleetstate::AdminMember*> byName;
  for (auto& m : f.St.Members) byName.emplace(lower(m.Name), &m);
  const std::string& id = c.req.ServerID;
  // Returns whether the list changed, which decides further down if a write is needed.
  auto add = [&](std::vector<std::string>& ready) {
    if (std::find(ready.begin(), ready.end(), id) != ready.end()) return false;
    ready.push_back(id);
    return true;
  };
  std::vector<guardianapi::FleetReady> refused;
  bool changed = false;
  for (const auto& item : c.req.Ready) {
    // A refused item is set aside with its code and the loop goes on; the answer as a whole is
    // still a 200.
    auto refuse = [&](const char* code) { refused.push_back({item.Member, item.Device, code}); };
    auto it = byName.find(lower(std::string(base::TrimSpace(item.Member))));
    fleetstate::AdminMember* m = it == byName.end() ? nullptr : it->second;
    if (!m) {
      refuse("fleet_member_unknown");
    } else if (m->Revoked) {
      refuse("fleet_member_revoked");
    } else if (item.Device.empty()) {
      if (m->SharedRetired)
        refuse("fleet_shared_retired");
      else
        changed |= add(m->Ready);
    } else if (fleetstate::AdminSlot* s = findSlot(*m, item.Device); !s) {
      refuse("fleet_device_unknown");
    } else if (s->State == "removed") {
      refuse("fleet_device_removed");
    } else {
      changed |= add(s->Ready);
    }
  }
  // A batch in which each item was refused or already recorded writes nothing and leaves no issue
  // owed.
  if (changed) {
    if (Error e = save(c.adminPath, f.St)) return failed("creds_ready", e);
    MarkFleetIssueOwed(c.adminPath);
  }
  FleetResponse r = FleetView(f.St);
  r.NotReady = std::move(refused);
  return ok(r);
}

// An empty name for blank text, else the validated name; nullopt when invalid.
std::optional<std::string> deviceName(const std::string& text) {
  // Blank text gives an empty name and not a failure; issuing a device accepts that, renaming one
  // does not.
  if (base::TrimSpace(text).empty()) return std::string();
  return fleetstate::ValidAdminName(text);
}

Response fleetDeviceIssue(const Ctx& c) {
  auto d = loadDeviceMember(c, "device_issue");
  if (d.F.Refusal) return *d.F.Refusal;
  // Needed before the search: with no servers the test below would hold for any spare slot.
  if (d.F.St.Servers.empty()) return codeBody(409, "fleet_no_servers");
  fleetstate::AdminSlot* slot = nullptr;
  for (auto& s : d.M->Slots) {
    if (s.State != "spare") continue;
    // A spare qualifies only if it is ready on every server. With servers 1 and 2, a slot ready on
    // 1 alone is passed over.
    bool all = true;
    for (const auto& srv : d.F.St.Servers)
      all = all && std::find(s.Ready.begin(), s.Ready.end(), srv.ID) != s.Ready.end();
    if (all) {
      slot = &s;
      break;
    }
  }
  if (!slot) return codeBody(409, "fleet_no_spare");
  auto name = deviceName(c.req.DeviceName);
  if (!name) return codeBody(400, "fleet_invalid", kDeviceNameError);
  // Changed in the loaded copy before the code is made, because EnrollmentCode is given this slot.
  // Each failure below returns without saving, so the slot stays spare in the store.
  slot->State = "issued";
  slot->Name = *name;
  slot->IssuedAt = unixNow(c.d);
  auto cfg = fleetstate::ReadFleetConfig(c.d.ConfigPath);
  if (!cfg.ok()) return failed("device_issue", cfg.error());
  auto code = EnrollmentCode(*cfg, slot, unixNow(c.d), d.F.St, *d.M);
  if (!code.ok()) return failed("device_issue", code.error());
  // An empty code is not an error from EnrollmentCode, but there is nothing to hand out, so it is
  // answered like a missing spare.
  if (code->empty()) return codeBody(409, "fleet_no_spare");
  std::string id = slot->ID;
  // Saved before the code is returned, so no caller receives a code for a slot the store still
  // calls spare.
  if (Error e = save(c.adminPath, d.F.St)) return failed("device_issue", e);
  MarkFleetIssueOwed(c.adminPath);
  base::Logf("guardian_fleet_device_issued device=%s", id);
  FleetResponse r = FleetView(d.F.St);
  r.Code = *code;
  r.Device = id;
  return ok(r);
}

Response fleetDeviceRm(const Ctx& c) {
  auto d = loadDeviceMember(c, "device_rm");
  if (d.F.Refusal) return *d.F.Refusal;
  std::optional<guardianapi::FleetCredential> cred;
  // "shared" is a reserved word here and not a slot id: it picks the credential of the whole
  // member. Without a server it is retired, with one it is only struck from that server's record.
  if (c.req.Device == "shared") {
    if (!c.req.ServerID.empty())
      dropAll(d.M->Ready, c.req.ServerID);
    else
      d.M->SharedRetired = true;
    cred = credOf(d.M->Name, "", d.M->Cred);
  } else {
    fleetstate::AdminSlot* s = findSlot(*d.M, c.req.Device);
    if (!s) return codeBody(409, "fleet_device_unknown");
    if (!c.req.ServerID.empty()) {
      // The same order as for members: the device is removed first, then its servers are cleared
      // one call at a time.
      if (s->State != "removed") return codeBody(409, "fleet_device_not_removed");
      dropAll(s->Ready, c.req.ServerID);
    } else {
      s->State = "removed";
      base::Logf("guardian_fleet_device_removed device=%s servers_holding=%d", s->ID,
                 static_cast<int64_t>(s->Ready.size()));
    }
    cred = credOf(d.M->Name, s->ID, s->Cred);
  }
  if (Error e = save(c.adminPath, d.F.St)) return failed("device_rm", e);
  MarkFleetIssueOwed(c.adminPath);
  FleetResponse r = FleetView(d.F.St);
  // The credential is returned on the removal itself, not on the later calls that name a server.
  if (c.req.ServerID.empty()) r.Creds.push_back(*cred);
  return ok(r);
}

Response fleetDeviceRename(const Ctx& c) {
  auto d = loadDeviceMember(c, "device_rename");
  if (d.F.Refusal) return *d.F.Refusal;
  fleetstate::AdminSlot* s = findSlot(*d.M, c.req.Device);
  if (!s) return codeBody(409, "fleet_device_unknown");
  auto name = deviceName(c.req.DeviceName);
  // deviceName lets blank text through as an empty name, so that case is refused here.
  if (!name || name->empty()) return codeBody(400, "fleet_invalid", kDeviceNameError);
  s->Name = *name;
  if (Error e = save(c.adminPath, d.F.St)) return failed("device_rename", e);
  return ok(FleetView(d.F.St));
}

// A name not in this list is answered with a 400, a listed one that nothing serves with a 501. A
// new action therefore needs an entry here and a dispatch line in ServeFleet.
const std::vector<std::string> kActions = {
    "init",         "backup",       "restore",    "status",        "server_add", "member_add",
    "member_ready", "member_rm",    "issue",      "join",          "leave",      "members",
    "report_send",  "reports",      "report_get", "report_delete", "self",       "slots_add",
    "slot_ready",   "device_issue", "device_rm",  "device_rename", "creds_ready"};

// ---- member views and the report book ----

// Work a request starts on the stores outlives the caller, but not the daemon, nor 120 s.
std::pair<base::Context, base::CancelFunc> storeWorkContext(const Request& req) {
  // The caller must call the returned cancel function when the work is done.
  return base::WithTimeout(req.Lifetime, std::chrono::seconds(120));
}

Response fleetMembersAction(const Ctx& c, const Request& req) {
  auto [mctx, cancel] = storeWorkContext(req);
  auto out = c.d.Members(mctx, c.req.Refresh);
  cancel({});
  if (!out.ok()) {
    if (base::Is(out.error(), ErrNoFleet)) return codeBody(409, "fleet_not_initialized");
    return failed("members", out.error());
  }
  return ok(*out);
}

Response fleetReportsAction(const Ctx& c, const Request& req) {
  const std::string& a = c.req.Action;
  // Shared by all three report actions, so a missing fleet or report gets the same answer from
  // each.
  auto refused = [&](const Error& e) {
    if (base::Is(e, ErrNoFleet)) return codeBody(409, "fleet_not_initialized");
    if (base::Is(e, ErrNoSuchReport)) return codeBody(404, "fleet_report_unknown");
    return failed(a, e);
  };
  FleetResponse r;
  // Set by hand because this answer is not built from FleetView.
  r.Initialized = true;
  if (a == "reports") {
    auto list = c.d.Reports->ReportSummaries();
    if (!list.ok()) return refused(list.error());
    r.Reports = std::move(*list);
  } else if (a == "report_get") {
    auto rep = c.d.Reports->Report(c.req.Name);
    if (!rep.ok()) return refused(rep.error());
    auto j = fleet::ToJSON(*rep);
    if (!j.ok()) return failed(a, j.error());
    // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw
    // on them.
    r.ReportJSON = j->dump(-1, ' ', false, base::Json::error_handler_t::replace);
  } else {
    // ServeFleet sends only three actions here, so this branch is "report_delete". The lists name
    // the servers where the deletion was not fully carried out.
    auto [dctx, cancel] = storeWorkContext(req);
    auto out = c.d.Reports->DeleteReport(dctx, c.req.Name);
    cancel({});
    if (!out.ok()) return refused(out.error());
    r.UnreachableServers = out->Unreachable;
    r.StaleServers = out->Stale;
    r.CoreTooOldServers = out->CoreTooOld;
  }
  return ok(r);
}

}  // namespace

const Error ErrNoSuchReport = base::New("no such fleet report");

// An unreadable admin state fails the whole answer, while an unreadable member state is only
// logged and left out. A machine may be admin and member at once, one of the two, or neither,
// which gives an empty answer.
base::Result<FleetResponse> FleetStatusResponse(const std::string& adminPath, const std::string& configPath) {
  auto loaded = fleetstate::LoadAdminState(adminPath);
  if (!loaded.ok()) return loaded.error();
  std::optional<fleetstate::MemberState> member;
  auto ms = fleetstate::LoadMemberState(fleetstate::MemberStatePath(configPath));
  if (!ms.ok())
    base::Logf("guardian_fleet_member_state_unreadable err=%v", ms.error());
  else if (ms->IsMember)
    member = ms->State;
  FleetResponse r;
  if (loaded->Exists) {
    r = FleetView(loaded->State);
    if (member) addMemberStatus(r, configPath, *member);
    // At version 0 there is nothing to push, so no server is marked pending.
    if (loaded->State.Version > 0) {
      PushState ps = LoadPushStateAt(PushStatePath(configPath));
      for (auto& s : r.Servers) {
        auto it = ps.Pushed.find(s.ID);
        // A server with no recorded push counts as version 0. At fleet version 3 it is pending, as
        // is one that last got 2; one that got 3 is not.
        int64_t v = it == ps.Pushed.end() ? 0 : it->second;
        if (v != loaded->State.Version) {
          s.Pending = true;
          auto code = ps.LastCode.find(s.ID);
          if (code != ps.LastCode.end()) s.PendingCode = code->second;
        }
      }
    }
  } else if (member) {
    // With no admin state the fleet's identity comes from the member record, and Initialized is
    // not set.
    r.FleetID = member->FleetID;
    r.Admin = member->Admin;
    addMemberStatus(r, configPath, *member);
  }
  return r;
}

FleetResponse FleetView(const fleetstate::AdminState& st) {
  FleetResponse r;
  r.Initialized = true;
  r.FleetID = st.FleetID;
  r.Admin = st.Admin;
  r.Version = st.Version;
  r.Self = st.Self;
  // Only the last 32 bytes of the private key field are published, as the public key; of 64 bytes
  // these are 32 to 63. A shorter field leaves PublicKey empty.
  if (st.SignPriv.size() >= 32) r.PublicKey = st.SignPriv.substr(st.SignPriv.size() - 32);
  // Pending starts as false with no code; FleetStatusResponse fills both in, and other answers
  // leave them so.
  for (const auto& s : st.Servers) r.Servers.push_back({s.ID, s.Name, s.SSH, false, ""});
  for (const auto& m : st.Members) {
    guardianapi::FleetMember fm;
    fm.Name = m.Name;
    fm.Ready = m.Ready;
    fm.Revoked = m.Revoked;
    // Neither this nor the fields above copy a credential, so the view can be returned for any
    // action.
    for (const auto& s : m.Slots) fm.Slots.push_back({s.ID, s.State, s.Name, s.Ready, s.IssuedAt});
    r.Members.push_back(fm);
  }
  return r;
}

Response ServeFleet(Request& r, const HandlerDeps& d) {
  if (!localapi::AuthorizeOwnerPeer(r, d.OwnerUID))
    return errorBody(403, "fleet requires owner or root peer");
  // Checked after the peer, so a caller without the right gets a 403 whatever it sent.
  if (r.Method != "POST") return errorBody(405, "method not allowed");
  if (base::TrimSpace(d.ConfigPath).empty()) return errorBody(501, "fleet unavailable: no config path");
  auto req = localapi::DecodeLenient<FleetRequest>(r.Body.substr(0, std::min(r.Body.size(), kBodyLimit)),
                                                   kBodyLimit);
  if (!req.ok()) return codeBody(400, "fleet_bad_request");
  // The uid is for the log line only; access was decided above.
  auto [uid, got] = localapi::PeerUIDFrom(r);
  (void)got;
  base::Logf("guardian_fleet_requested action=%q uid=%d", req->Action, static_cast<int64_t>(uid));
  if (std::find(kActions.begin(), kActions.end(), req->Action) == kActions.end())
    return codeBody(400, "fleet_unknown_action");
  Ctx c{d, fleetstate::AdminStatePath(d.ConfigPath), *req};
  const std::string& a = req->Action;
  // These run without the admin lock held here. fleetIssueAction takes it itself for a short
  // while, so its line must stay above the lock. A handler that is not set falls through to the
  // 501 at the end.
  if (a == "issue" && d.Issue) return fleetIssueAction(c, r);
  if (a == "members" && d.Members) return fleetMembersAction(c, r);
  if ((a == "reports" || a == "report_get" || a == "report_delete") && d.Reports) return fleetReportsAction(c, r);
  if (a == "report_send" && d.ReportSend) return d.ReportSend(r, *req);
  if (a == "join" && d.Join) return d.Join(*req);
  if (a == "leave" && d.Leave) return d.Leave();
  // Held until the answer is built, so the load, edit and save of one action are not mixed with
  // those of another.
  std::lock_guard lock(fleetstate::FleetAdminLock());
  if (a == "init") return fleetInit(c);
  if (a == "backup") return fleetBackup(c);
  if (a == "restore") return fleetRestore(c);
  if (a == "status") return fleetStatus(c, r);
  if (a == "server_add") return fleetServerAdd(c);
  if (a == "member_add") return fleetMemberAdd(c);
  if (a == "member_ready") return fleetMemberReady(c);
  if (a == "member_rm") return fleetMemberRm(c);
  if (a == "self") return fleetSelf(c);
  if (a == "slots_add") return fleetSlotsAdd(c);
  if (a == "slot_ready") return fleetSlotReady(c);
  if (a == "creds_ready") return fleetCredsReady(c);
  if (a == "device_issue") return fleetDeviceIssue(c);
  if (a == "device_rm") return fleetDeviceRm(c);
  if (a == "device_rename") return fleetDeviceRename(c);
  return codeBody(501, "fleet_action_unavailable");
}

}  // namespace qv::fleetadmin
