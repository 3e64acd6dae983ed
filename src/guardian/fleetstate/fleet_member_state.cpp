// member.json and the device's identity in the fleet.
#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "fleet/fleet/jsonfields.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/fleetstate/fleet_state_internal.h"
#include "model/fleetfile/fleetfile.h"
#include "platform/sysinfo/sysinfo.h"

namespace qv::fleetstate {

using base::Json;

// Fields that still hold their default are left out from current_removed on, while the ones before
// it are written even when empty, so a new member's file still has "names": {}.
Json ToJSON(const MemberState& s) {
  Json j = Json::object();
  j["fleet_id"] = s.FleetID;
  j["admin"] = s.Admin;
  j["sign_pub"] = base::Base64Encode(s.SignPub);
  j["key"] = base::Base64Encode(s.Key);
  j["member"] = s.Member;
  j["cred"] = fleet::ToJSON(s.Cred);
  j["applied_version"] = s.AppliedVersion;
  Json names = Json::object();
  for (const auto& [id, name] : s.Names) names[id] = name;
  j["names"] = std::move(names);
  if (s.CurrentRemoved) j["current_removed"] = true;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  // Tests whether a value is present, not what it is, so a stored false is written as false and
  // stays distinct from never set.
  if (s.AppliedGlobal) j["applied_global"] = *s.AppliedGlobal;
  if (s.SkippedVersion) j["skipped_version"] = s.SkippedVersion;
  if (!s.SkippedMoveDigest.empty()) j["skipped_move_digest"] = s.SkippedMoveDigest;
  if (!s.SkippedMoveManifest.empty()) j["skipped_move_manifest"] = s.SkippedMoveManifest;
  if (s.Revoked) j["revoked"] = true;
  if (!s.Device.empty()) j["device"] = s.Device;
  if (!s.CredID.empty()) j["cred_id"] = s.CredID;
  if (s.Reapply) j["reapply"] = true;
  if (!s.LastRejected.empty()) j["last_rejected"] = s.LastRejected;
  return j;
}

// Errors gather in f and come out once at the end, so out may be partly filled when an error is
// returned; a caller has to discard it then, as LoadMemberState does.
base::Error FromJSON(const Json& j, MemberState* out) {
  fleet::JSONFields f(j, "memberState");
  f.Str("fleet_id", &out->FleetID);
  f.Str("admin", &out->Admin);
  f.Bytes("sign_pub", &out->SignPub);
  f.Bytes("key", &out->Key);
  f.Str("member", &out->Member);
  f.Object("cred", [out](const Json& c) { return fleet::FromJSON(c, &out->Cred); });
  f.Int("applied_version", &out->AppliedVersion);
  f.StrMap("names", &out->Names);
  f.Bool("current_removed", &out->CurrentRemoved);
  f.Str("last_error", &out->LastError);
  bool global = false, present = false;
  f.OptBool("applied_global", &global, &present);
  if (present) out->AppliedGlobal = global;
  f.Int("skipped_version", &out->SkippedVersion);
  f.Str("skipped_move_digest", &out->SkippedMoveDigest);
  f.Str("skipped_move_manifest", &out->SkippedMoveManifest);
  f.Bool("revoked", &out->Revoked);
  f.Str("device", &out->Device);
  f.Str("cred_id", &out->CredID);
  f.Bool("reapply", &out->Reapply);
  f.Str("last_rejected", &out->LastRejected);
  return f.Err();
}

// The mutex is not recursive: a change function run by UpdateMemberState already holds it and must
// not take it or call UpdateMemberState again, or the thread deadlocks.
std::mutex& MemberApplyLock() {
  static std::mutex mu;
  return mu;
}

std::string MemberStatePath(const std::string& configPath) {
  return fleetfile::Dir(configPath) + "/member.json";
}

base::Result<LoadedMember> LoadMemberState(const std::string& path) {
  struct stat st;
  // Only ENOENT means "not a member". Any other stat failure falls through to the read, which
  // reports the error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return LoadedMember{};
  auto bytes = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!bytes.ok()) return bytes.error();
  LoadedMember out;
  auto j = base::ParseJson(*bytes);
  // Text that does not parse and a field of the wrong type end in the same message; "[1]" parses
  // but is refused here as no object.
  if (!j.ok() || FromJSON(*j, &out.State)) return base::New("member.json is not valid JSON");
  const auto& s = out.State;
  // Checking the sizes here lets later code rely on both key lengths; a 31-byte key is refused.
  if (s.FleetID.empty() || s.Key.size() != fleet::kMemberKeySize || s.SignPub.size() != fleet::kSignPubSize)
    return base::New("member.json is missing its fleet id or keys");
  out.IsMember = true;
  return out;
}

std::pair<MemberState, bool> UpdateMemberState(const std::string& configPath,
                                               const std::function<bool(MemberState&)>& change) {
  // Held across load, change and save, so that two updates in this process cannot overwrite each
  // other's result.
  std::lock_guard<std::mutex> l(MemberApplyLock());
  const std::string path = MemberStatePath(configPath);
  auto loaded = LoadMemberState(path);
  if (!loaded.ok() || !loaded->IsMember || loaded->State.Revoked) return {MemberState{}, false};
  MemberState s = std::move(loaded->State);
  // A change that returns false costs no write. After a failed save the caller still gets the
  // changed state and true, so the returned state can be ahead of the file.
  if (change(s)) {
    if (base::Error e = SaveFleetSecret(path, ToJSON(s)))
      base::Logf("guardian_fleet_member_state_save_failed err=%v", e);
  }
  return {std::move(s), true};
}

// The result tells UpdateMemberState whether to save. An existing id is never replaced, and a
// failed generation leaves the field empty for a later call to fill.
bool EnsureDeviceID(MemberState& s) {
  if (!s.Device.empty()) return false;
  auto id = fleet::NewDeviceID();
  if (!id.ok()) {
    base::Logf("guardian_fleet_device_id_failed err=%v", id.error());
    return false;
  }
  s.Device = *id;
  return true;
}

std::string CleanDeviceName(const std::string& text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    if (!IsControlRune(r)) kept.append(text, i, n);
    i += n;
  }
  // Trimming follows the filter, so white space that stood behind a dropped control character goes
  // too, and outer blanks do not count towards the 64.
  std::string t = TrimUnicodeSpace(kept);
  size_t count = 0, i = 0;
  // Counts code points but advances by bytes, so the cut never splits a character: 70 two-byte
  // letters stop at i = 128.
  while (i < t.size() && count < 64) {
    i += base::DecodeRune(t, i).second;
    ++count;
  }
  return t.substr(0, i);
}

std::string LiveDeviceName() {
  auto name = platform::sysinfo::GetComputerNameEx(platform::sysinfo::ComputerNameFormat::kDnsHostname, 256);
  // An unreadable host name and one that cleans to nothing look the same to the caller.
  if (!name.ok()) return "";
  return CleanDeviceName(*name);
}

}  // namespace qv::fleetstate
