// The join and the leave of POST /v1/fleet.
//
// A join verifies the code before it takes any lock, adopts the fleet's servers under the
// member's own credential (the default server first), writes the code's (empty) shared rules,
// reloads the Core and moves the running tunnel onto the new credential when the current
// server's link changed. A join never pulls: the puller finds member.json on its next step.
#include <filesystem>

#include "base/log.h"
#include "base/strings.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetmember/member_internal.h"
#include "guardian/guardianapi/codec.h"
#include "model/fleetfile/fleetfile.h"
#include "model/qvlink/qvlink.h"

namespace qv::fleetmember {

using base::Error;
using guardianapi::FleetResponse;
using localapi::Response;

namespace {

// The "error" key is left out when the text is empty, so a caller can pass a text that may be
// missing without checking it first.
Response codeBody(int status, const std::string& code, const std::string& error = "") {
  base::Json j = base::Json::object();
  j["code"] = code;
  if (!error.empty()) j["error"] = error;
  return localapi::JSONAnswer(status, j);
}

// The reason goes to the log only. Several refusals share one code, such as fleet_code_untrusted,
// and the log line is what tells them apart.
Response refused(int status, const std::string& code, const std::string& reason) {
  base::Logf("guardian_fleet_join_refused code=%s reason=%s", code, reason);
  return codeBody(status, code);
}

Response failed(const std::string& action, const Error& e) {
  base::Logf("guardian_fleet_failed action=%s err=%v", action, e);
  return codeBody(500, "fleet_failed");
}

// Called when the apply lock could not be taken, so member.json is read here without it. The
// admin's name travels in "error", and is left out for a machine that is no member or whose state
// cannot be read.
Response busy(const std::string& configPath, const std::string& action) {
  base::Logf("guardian_fleet_member_busy action=%s", action);
  std::string admin;
  auto st = fleetstate::LoadMemberState(fleetstate::MemberStatePath(configPath));
  if (st.ok() && st->IsMember) admin = st->State.Admin;
  return codeBody(409, "fleet_busy", admin);
}

// Initialized speaks of this machine's own admin state, not of the membership; an admin state that
// cannot be read counts as not initialized.
FleetResponse memberView(const std::string& configPath, const fleetstate::MemberState& st) {
  FleetResponse r;
  auto admin = fleetstate::LoadAdminState(fleetstate::AdminStatePath(configPath));
  r.Initialized = admin.ok() && admin->Exists;
  r.FleetID = st.FleetID;
  r.Admin = st.Admin;
  r.Member = st.Member;
  return r;
}

Response answer(const FleetResponse& r) {
  return localapi::JSONText(200, guardianapi::Marshal(r));
}

// The stored names of the manifest's servers, in manifest order.
std::vector<std::string> storedNames(const fleetstate::MemberState& st, const fleet::Manifest& m) {
  // A server without a stored name is skipped, so the list can be shorter than the manifest.
  std::vector<std::string> out;
  for (const auto& s : m.Servers)
    if (auto it = st.Names.find(s.ID); it != st.Names.end()) out.push_back(it->second);
  return out;
}

// No switch when either pair is unknown, the Core did not reload, there is no switch, or
// neither link changed.
std::string switchIfNeeded(const std::string& configPath, const CurrentPair& before, bool reloaded,
                           const Deps& d) {
  // Reads the pair after the config edit and compares it with the one the caller took before. An
  // empty result means that no switch was tried, and Join then stores it as an empty LastError.
  CurrentPair after = servermove::ReadCurrentPair(configPath);
  if (!before.OK || !after.OK || !reloaded || !d.SwitchTo) return "";
  if (after.Link == before.Link && after.UDP == before.UDP) return "";
  return MemberSwitchTo(configPath, before, after, d);
}

struct Lock {
  std::unique_lock<std::mutex> l;
};

}  // namespace

// Checks run from the code alone to the stored membership, and only then is anything written. The
// apply lock is held from its taking to the return, the switch lock from just before the adoption.
Response Join(const std::string& configPath, const Deps& d, const guardianapi::FleetRequest& req) {
  const std::string& action = req.Action;
  auto code = qvlink::DecodeEnrollment(base::TrimSpace(req.Code));
  if (!code.ok()) return refused(400, "fleet_not_a_code", "decode");
  // The sizes are checked before either key is used to open the manifest.
  if (code->MemberKey.size() != fleet::kMemberKeySize || code->SignPub.size() != fleet::kSignPubSize ||
      code->FleetID.empty())
    return refused(400, "fleet_code_untrusted", "keys");
  auto man = fleet::Open(code->SignPub, code->Manifest, code->MemberKey);
  if (!man.ok()) {
    if (base::Is(man.error(), fleet::ErrSealedForOther))
      return refused(400, "fleet_code_untrusted", "wrong_key");
    if (base::Is(man.error(), fleet::ErrSignature))
      return refused(400, "fleet_code_untrusted", "bad_signature");
    return refused(400, "fleet_code_untrusted", "open");
  }
  // The membership saved below takes its fleet and member from the code, so both must agree with
  // the opened manifest. A revoked manifest, or one without servers, gives nothing to adopt.
  if (man->FleetID != code->FleetID || man->Member != code->Member || man->Revoked || man->Servers.empty())
    return refused(400, "fleet_code_untrusted", "manifest_mismatch");

  // Tried, not waited for: a pull may hold this lock while it applies, and the caller gets 409 at
  // once. The state is loaded under the lock, so the decisions below rest on what is on disk.
  std::unique_lock<std::mutex> applyLock(fleetstate::MemberApplyLock(), std::try_to_lock);
  if (!applyLock.owns_lock()) return busy(configPath, "join");
  const std::string statePath = fleetstate::MemberStatePath(configPath);
  auto loaded = fleetstate::LoadMemberState(statePath);
  if (!loaded.ok()) return failed(action, loaded.error());
  const bool member = loaded->IsMember;
  fleetstate::MemberState old = loaded->State;
  if (member) {
    if (old.FleetID != code->FleetID) return refused(409, "fleet_already_member", "other_fleet");
    // The signing key is fixed by the first join: a code of the same fleet with another key is
    // refused, even when the membership is revoked.
    if (old.SignPub != code->SignPub) return refused(400, "fleet_code_untrusted", "other_signing_key");
    // Another member's code would graft its credential onto this membership. A revoked
    // membership of this fleet takes any new code of it in full.
    if (!old.Revoked && (old.Member != code->Member || old.Key != code->MemberKey))
      return refused(409, "fleet_already_member", "other_member");
  }
  const bool deviceCode = code->DeviceCred && !code->Device.empty();
  // An older code must not roll the servers back. With version 7 applied, a code at 5 stops here
  // and can at most replace the device credential, while a code at 7 goes on and is adopted in
  // full. A revoked membership skips this branch.
  if (member && !old.Revoked && man->Version < old.AppliedVersion) {
    FleetResponse r;
    if (deviceCode && code->Device != old.CredID) {
      old.Cred = fleet::Credential{code->DeviceCred->UUID, code->DeviceCred->HY2Password};
      old.Device = code->Device;
      old.CredID = code->Device;
      // This path writes member.json alone and leaves config.yaml as it is, so the flag is saved
      // together with the new credential.
      old.Reapply = true;
      if (Error e = SaveState(d, statePath, old)) return failed(action, e);
      base::Logf("guardian_fleet_join_device_credential fleet_id=%s member=%q device=%s applied=%d",
                 old.FleetID, old.Member, old.Device, old.AppliedVersion);
    } else {
      base::Logf("guardian_fleet_join_already fleet_id=%s member=%q applied=%d", old.FleetID, old.Member,
                 old.AppliedVersion);
    }
    r = memberView(configPath, old);
    r.MemberServers = storedNames(old, *man);
    return answer(r);
  }

  // Taken after the apply lock and before the first write, so a refusal here leaves the config and
  // the membership untouched. It covers the edit, the reload and the tunnel's move.
  auto switchLock = TrySwitchLock(d);
  if (!switchLock.owns_lock()) return refused(409, "servers_switch_busy", "switch_in_flight");
  fleet::Credential cred{code->Cred.UUID, code->Cred.HY2Password};
  // A code without a device credential keeps the member's known device id but leaves credID empty,
  // since the credential is then not tied to a device.
  std::string device = member ? old.Device : "", credID;
  if (deviceCode) {
    cred = fleet::Credential{code->DeviceCred->UUID, code->DeviceCred->HY2Password};
    device = code->Device;
    credID = code->Device;
  }
  auto adoption = MemberAdoption(cred, *man);
  if (!adoption.ok()) return refused(400, "fleet_code_unusable", "links");
  // Must be read before the servers are written; read later, it would equal the new pair and the
  // tunnel would stay on the old credential.
  CurrentPair before = servermove::ReadCurrentPair(configPath);
  std::optional<bool> global = ConfigGlobal(configPath);
  {
    // The block ends the hold right after the write, so the edit lock is not kept through the
    // reload and the switch.
    ConfigEditHold hold(d);
    if (Error e = setup::ApplyFleetServers(configPath, adoption->Servers, {}, std::nullopt))
      return failed(action, e);
  }
  auto names = AdoptedNames(configPath, *adoption);
  if (!names.ok()) return failed(action, names.error());
  if (Error e = WriteSharedPolicy(configPath, man->Rules)) return failed(action, e);
  // A failed reload does not fail the join: the switch is skipped and the membership is still
  // saved.
  bool reloaded = MemberReloadCore(d);
  std::string outcome = switchIfNeeded(configPath, before, reloaded, d);

  // The state is saved last, so a step that fails above leaves the earlier member.json in place.
  fleetstate::MemberState st;
  st.FleetID = code->FleetID;
  st.Admin = code->Admin;
  st.SignPub = code->SignPub;
  st.Key = code->MemberKey;
  st.Member = code->Member;
  st.Cred = cred;
  st.CredID = credID;
  // The applied version does not go down. This matters when a revoked membership joins again: with
  // 9 applied and a code at 6, it stays 9.
  st.AppliedVersion = std::max(member ? old.AppliedVersion : int64_t{0}, man->Version);
  st.Names = *names;
  st.LastError = outcome;
  st.AppliedGlobal = global;
  st.Device = device;
  // A failure to make an id does not stop the join; the status writer fills a missing one later
  // through EnsureDeviceID.
  if (st.Device.empty()) {
    auto id = fleet::NewDeviceID();
    if (id.ok()) st.Device = *id;
  }
  if (Error e = SaveState(d, statePath, st)) return failed(action, e);
  base::Logf("guardian_fleet_joined fleet_id=%s member=%q servers=%d core_reloaded=%v switch_outcome=%q",
             st.FleetID, st.Member, static_cast<int64_t>(st.Names.size()), reloaded, outcome);
  FleetResponse r = memberView(configPath, st);
  for (const auto& id : adoption->IDs) r.MemberServers.push_back(st.Names[id]);
  r.SwitchOutcome = outcome;
  return answer(r);
}

// Takes the apply lock twice, with the network call between the two holds. Servers already adopted
// into config.yaml are not removed here.
Response Leave(const std::string& configPath, const Deps& d) {
  const std::string statePath = fleetstate::MemberStatePath(configPath);
  base::Result<fleetstate::LoadedMember> first = fleetstate::LoadedMember{};
  {
    std::unique_lock<std::mutex> l(fleetstate::MemberApplyLock(), std::try_to_lock);
    if (!l.owns_lock()) return busy(configPath, "leave");
    first = fleetstate::LoadMemberState(statePath);
  }
  // The device's status goes from the server first, without the lock: it is network work.
  if (first.ok() && first->IsMember) {
    const auto& st = first->State;
    // The id is the one the status writer puts under: the key's prefix followed by the device id.
    // A failed erase is logged and the leave goes on.
    if (d.EraseStatus && !st.Device.empty() && st.Key.size() == fleet::kMemberKeySize) {
      auto [ectx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      Error e = d.EraseStatus(ectx, fleet::StatusPrefix(st.Key) + st.Device);
      cancel({});
      if (e)
        base::Logf("guardian_fleet_leave_status_not_erased err=%v", e);
      else
        base::Logf("guardian_fleet_leave_status_erased");
    }
  }
  std::unique_lock<std::mutex> l(fleetstate::MemberApplyLock(), std::try_to_lock);
  if (!l.owns_lock()) return busy(configPath, "leave");
  fleetstate::MemberState st;
  // Loaded again because the membership may have changed while the lock was free, which can last
  // as long as the 10 s erase.
  auto loaded = fleetstate::LoadMemberState(statePath);
  // An unreadable state does not block the leave: the files are still removed, and the answer
  // carries empty fleet and member fields.
  if (!loaded.ok())
    base::Logf("guardian_fleet_member_state_unreadable err=%v", loaded.error());
  else if (!loaded->IsMember)
    return codeBody(409, "fleet_not_a_member");
  else
    st = loaded->State;
  // The order matters: if the policy cannot be removed, member.json is still there and the leave
  // can be repeated. A file that is already missing is no error for remove.
  for (const std::string& p : {fleetfile::SharedPolicyPath(configPath), statePath}) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) return failed("leave", base::Errorf("remove %s: %s", p, ec.message()));
  }
  std::error_code ec;
  std::filesystem::remove_all(fleetfile::Dir(configPath) + "/outbox", ec);
  if (ec) base::Logf("guardian_fleet_report_outbox_not_removed err=%v", base::New(ec.message()));
  // Comes after the removals, so that the Core reloads without the shared policy.
  bool reloaded = MemberReloadCore(d);
  base::Logf("guardian_fleet_left fleet_id=%s member=%q core_reloaded=%v", st.FleetID, st.Member, reloaded);
  return answer(memberView(configPath, st));
}

}  // namespace qv::fleetmember
