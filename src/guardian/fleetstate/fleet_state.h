#pragma once
// The fleet's two state files in the fleet directory beside config.yaml, and what every
// fleet part shares over them.
//
// admin.json: everything the administrator's Guardian knows of its fleet (id, name, the
// Ed25519 signing key, the last issued version, the servers, the members with their keys,
// credentials and device slots). member.json: what a member device knows of its membership.
// Both hold key material: they are written only through SaveFleetSecret (directory 0700,
// file 0600, both restricted to SYSTEM and Administrators), always whole, so readers need
// no lock; every read-modify-write holds the file's own process-wide lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fleet/fleet/fleet.h"
#include "model/config/config.h"

namespace qv::fleetstate {

// ---- admin.json ----

struct AdminSlot {
  std::string ID;                  // id: also the device's cred_id
  fleet::Credential Cred;          // cred
  std::vector<std::string> Ready;  // ready: server ids holding the credential
  std::string State;               // state: "spare", "issued" or "removed"
  std::string Name;                // name, omitted when empty
  int64_t IssuedAt = 0;            // issued_at, omitted when 0
  bool operator==(const AdminSlot&) const = default;
};

struct AdminServer {
  std::string ID;        // id: 16 hex characters
  std::string Name;      // name in the administrator's server list
  std::string SSH;       // ssh: user@host or an ssh_config alias
  std::string MatchKey;  // match_key, omitted when empty
  bool operator==(const AdminServer&) const = default;
};

struct AdminMember {
  std::string Name;                // name, unique without regard to case
  std::string Key;                 // key: 32 bytes (Base64 in the file)
  fleet::Credential Cred;          // cred: the shared credential
  std::vector<std::string> Ready;  // ready: servers holding the shared credential
  bool Revoked = false;            // revoked, omitted when false
  std::vector<AdminSlot> Slots;    // slots, omitted when empty
  bool SharedRetired = false;      // shared_retired, omitted when false
  bool operator==(const AdminMember&) const = default;
};

struct AdminState {
  std::string FleetID;               // fleet_id: 32 hex characters
  std::string Admin;                 // admin
  std::string SignPriv;              // sign_priv: 64 bytes
  int64_t Version = 0;               // version
  std::vector<AdminServer> Servers;  // servers
  std::vector<AdminMember> Members;  // members
  std::string Self;                  // self, omitted when empty
  bool operator==(const AdminState&) const = default;
};

base::Json ToJSON(const AdminState& s);
base::Error FromJSON(const base::Json& j, AdminState* out);

// The one lock over every read-modify-write of admin.json in this process.
std::mutex& FleetAdminLock();

std::string AdminStatePath(const std::string& configPath);

struct LoadedAdmin {
  AdminState State;
  bool Exists = false;
};
// A missing file is no fleet (Exists false, no error); "admin.json is not valid: %w";
// "admin.json is missing its fleet id or signing key"; else the read error.
base::Result<LoadedAdmin> LoadAdminState(const std::string& path);

// The one writer of the fleet's secret files: directory made 0700 and restricted, the
// record as two-space JSON through a temporary file (0600) renamed over the target, then
// the file restricted. Each step's error ends the write.
base::Error SaveFleetSecret(const std::string& path, const base::Json& record);

// A new fleet: random id, fresh Ed25519 key pair, version 0, empty lists.
base::Result<AdminState> NewAdminState(const std::string& name);
// A new member: a random 32-byte key, a new credential, an empty ready list.
base::Result<AdminMember> NewAdminMember(const std::string& name);
// A version-4 UUID and 32 hex characters of hysteria2 password.
base::Result<fleet::Credential> NewMemberCredential();
// 2n lower-case hex characters of n random bytes.
base::Result<std::string> RandomHex(size_t n);

// The trimmed name when it is 1 to 64 code points of valid UTF-8 with no control character.
std::optional<std::string> ValidAdminName(const std::string& text);
// The trimmed target when it is 1 to 255 bytes, does not begin with "-", and holds no white
// space (any Unicode white space) and no control character.
std::optional<std::string> ValidSSHTarget(const std::string& text);

base::Result<config::Config> ReadFleetConfig(const std::string& configPath);
// The configuration entry a fleet server stands for: by name (the server-name rule), else
// the one entry with its match key; nullopt when none (or several share the key).
std::optional<size_t> AdminConfigServer(const std::vector<config::Server>& servers, const AdminServer& s);

// The servers on which every active credential of the member is ready.
std::set<std::string> MemberServersReady(const AdminMember& m);
// Ids of removed slots still on a server, sorted.
std::vector<std::string> RevokedDevices(const AdminMember& m);
struct Unfinished {
  std::vector<std::string> Servers;  // names (ids when unnamed), sorted
  std::vector<std::string> Slots;    // removed slot ids still on a server, sorted
};
Unfinished UnfinishedRemoval(const std::map<std::string, std::string>& names, const AdminMember& m);

// The passphrase backup "qvfb1": salt, nonce, AES-256-GCM of the state's compact JSON
// under scrypt(passphrase, salt, N=2^17, r=8, p=1).
extern const base::Error ErrNotABackup;       // "not a qv fleet backup"
extern const base::Error ErrWrongPassphrase;  // "wrong passphrase, or the backup was altered"
// The key derivation; tests and fuzz targets may swap in a cheaper one.
using BackupKDF = base::Result<std::string> (*)(const std::string& passphrase, const std::string& salt);
base::Result<std::string> BackupKey(const std::string& passphrase, const std::string& salt);
base::Result<std::string> SealAdminBackup(const std::string& passphrase, const AdminState& s,
                                          BackupKDF kdf = BackupKey);
base::Result<AdminState> OpenAdminBackup(const std::string& bytes, const std::string& passphrase,
                                         BackupKDF kdf = BackupKey);

// ---- member.json ----

struct MemberState {
  std::string FleetID;                       // fleet_id
  std::string Admin;                         // admin
  std::string SignPub;                       // sign_pub: 32 bytes
  std::string Key;                           // key: 32 bytes
  std::string Member;                        // member
  fleet::Credential Cred;                    // cred
  int64_t AppliedVersion = 0;                // applied_version
  std::map<std::string, std::string> Names;  // names: fleet server id -> name in config.yaml
  bool CurrentRemoved = false;               // current_removed, omitted when false
  std::string LastError;                     // last_error, omitted when empty
  std::optional<bool> AppliedGlobal;         // applied_global, omitted when absent
  int64_t SkippedVersion = 0;                // skipped_version, omitted when 0
  std::string SkippedMoveDigest;             // skipped_move_digest, omitted when empty
  std::string SkippedMoveManifest;           // skipped_move_manifest, omitted when empty
  bool Revoked = false;                      // revoked, omitted when false
  std::string Device;                        // device, omitted when empty
  std::string CredID;                        // cred_id, omitted when empty
  bool Reapply = false;                      // reapply, omitted when false
  std::string LastRejected;                  // last_rejected, omitted when empty
  bool operator==(const MemberState&) const = default;
};

base::Json ToJSON(const MemberState& s);
base::Error FromJSON(const base::Json& j, MemberState* out);

// The one lock over every change of member.json in this process.
std::mutex& MemberApplyLock();

std::string MemberStatePath(const std::string& configPath);

struct LoadedMember {
  MemberState State;
  bool IsMember = false;
};
// A missing file is no member (no error); "member.json is not valid JSON"; "member.json is
// missing its fleet id or keys"; else the read error.
base::Result<LoadedMember> LoadMemberState(const std::string& path);

// Under the member apply lock: loads member.json and, unless it is missing, unreadable or
// revoked (then {empty, false}), runs change; a reported change is saved (a failure is only
// logged). Answers the state as changed and true.
std::pair<MemberState, bool> UpdateMemberState(const std::string& configPath,
                                               const std::function<bool(MemberState&)>& change);

// A change function for UpdateMemberState: fills an empty device id.
bool EnsureDeviceID(MemberState& s);
// The host name, cleaned; empty when it cannot be read.
std::string LiveDeviceName();
// Latin-1 control characters dropped, outer white space trimmed, at most 64 code points.
std::string CleanDeviceName(const std::string& text);

}  // namespace qv::fleetstate
