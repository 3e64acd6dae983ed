// admin.json, its generators, validators and lookups, and the passphrase backup.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "fleet/fleet/jsonfields.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/fleetstate/fleet_state_internal.h"
#include "model/fleetfile/fleetfile.h"
#include "model/secdir/secdir.h"

namespace qv::fleetstate {

using base::Json;

const base::Error ErrNotABackup = base::New("not a qv fleet backup");
const base::Error ErrWrongPassphrase = base::New("wrong passphrase, or the backup was altered");

namespace {

Json strList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json slotJSON(const AdminSlot& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["cred"] = fleet::ToJSON(s.Cred);
  j["ready"] = strList(s.Ready);
  j["state"] = s.State;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (s.IssuedAt) j["issued_at"] = s.IssuedAt;
  return j;
}

Json memberJSON(const AdminMember& m) {
  Json j = Json::object();
  j["name"] = m.Name;
  j["key"] = base::Base64Encode(m.Key);
  j["cred"] = fleet::ToJSON(m.Cred);
  j["ready"] = strList(m.Ready);
  if (m.Revoked) j["revoked"] = true;
  if (!m.Slots.empty()) {
    Json a = Json::array();
    for (const auto& s : m.Slots) a.push_back(slotJSON(s));
    j["slots"] = std::move(a);
  }
  if (m.SharedRetired) j["shared_retired"] = true;
  return j;
}

base::Error slotFrom(const Json& j, AdminSlot* s) {
  fleet::JSONFields f(j, "adminSlot");
  f.Str("id", &s->ID);
  f.Object("cred", [s](const Json& c) { return fleet::FromJSON(c, &s->Cred); });
  f.StrList("ready", &s->Ready);
  f.Str("state", &s->State);
  f.Str("name", &s->Name);
  f.Int("issued_at", &s->IssuedAt);
  return f.Err();
}

base::Error memberFrom(const Json& j, AdminMember* m) {
  fleet::JSONFields f(j, "adminMember");
  f.Str("name", &m->Name);
  f.Bytes("key", &m->Key);
  f.Object("cred", [m](const Json& c) { return fleet::FromJSON(c, &m->Cred); });
  f.StrList("ready", &m->Ready);
  f.Bool("revoked", &m->Revoked);
  f.List("slots", [m](const Json& e) {
    AdminSlot s;
    if (base::Error err = slotFrom(e, &s)) return err;
    m->Slots.push_back(std::move(s));
    return base::Error{};
  });
  f.Bool("shared_retired", &m->SharedRetired);
  return f.Err();
}

bool unicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

bool controlChar(int32_t r) {
  return (r >= 0 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F);
}

constexpr size_t kBackupHeader = 5 + 16 + base::kGCMNonceSize;

}  // namespace

std::string TrimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    auto [r, n] = base::DecodeRune(s, b);
    if (!unicodeSpace(r)) break;
    b += n;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    auto [r, n] = base::DecodeRune(s, start);
    if (start + n != e || !unicodeSpace(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

bool IsControlRune(int32_t r) {
  return controlChar(r);
}

Json ToJSON(const AdminState& s) {
  Json j = Json::object();
  j["fleet_id"] = s.FleetID;
  j["admin"] = s.Admin;
  j["sign_priv"] = base::Base64Encode(s.SignPriv);
  j["version"] = s.Version;
  Json servers = Json::array();
  for (const auto& v : s.Servers) {
    Json o = Json::object();
    o["id"] = v.ID;
    o["name"] = v.Name;
    o["ssh"] = v.SSH;
    if (!v.MatchKey.empty()) o["match_key"] = v.MatchKey;
    servers.push_back(std::move(o));
  }
  j["servers"] = std::move(servers);
  Json members = Json::array();
  for (const auto& m : s.Members) members.push_back(memberJSON(m));
  j["members"] = std::move(members);
  if (!s.Self.empty()) j["self"] = s.Self;
  return j;
}

base::Error FromJSON(const Json& j, AdminState* out) {
  fleet::JSONFields f(j, "adminState");
  f.Str("fleet_id", &out->FleetID);
  f.Str("admin", &out->Admin);
  f.Bytes("sign_priv", &out->SignPriv);
  f.Int("version", &out->Version);
  f.List("servers", [out](const Json& e) {
    fleet::JSONFields g(e, "adminServer");
    AdminServer s;
    g.Str("id", &s.ID);
    g.Str("name", &s.Name);
    g.Str("ssh", &s.SSH);
    g.Str("match_key", &s.MatchKey);
    if (g.Err()) return g.Err();
    out->Servers.push_back(std::move(s));
    return base::Error{};
  });
  f.List("members", [out](const Json& e) {
    AdminMember m;
    if (base::Error err = memberFrom(e, &m)) return err;
    out->Members.push_back(std::move(m));
    return base::Error{};
  });
  f.Str("self", &out->Self);
  return f.Err();
}

std::mutex& FleetAdminLock() {
  static std::mutex mu;
  return mu;
}

std::string AdminStatePath(const std::string& configPath) {
  return fleetfile::Dir(configPath) + "/admin.json";
}

base::Result<LoadedAdmin> LoadAdminState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return LoadedAdmin{};
  auto bytes = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!bytes.ok()) return bytes.error();
  LoadedAdmin out;
  auto j = base::ParseJson(*bytes);
  base::Error e = j.ok() ? FromJSON(*j, &out.State) : j.error();
  if (e) return base::Errorf("admin.json is not valid: %w", e);
  if (out.State.FleetID.empty() || out.State.SignPriv.size() != fleet::kSignPrivSize)
    return base::New("admin.json is missing its fleet id or signing key");
  out.Exists = true;
  return out;
}

base::Error SaveFleetSecret(const std::string& path, const Json& record) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (dir.empty()) dir = "/";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Errorf("mkdir %s: %s", dir, strerror(errno));
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errorf("chmod %s: %s", dir, strerror(errno));
  if (base::Error e = secdir::RestrictToAdministrators(dir)) return e;
  if (base::Error e = fleetfile::WriteJSONAtomic(path, record, 0600)) return e;
  return secdir::RestrictToAdministrators(path);
}

base::Result<std::string> RandomHex(size_t n) {
  auto b = base::RandomBytes(n);
  if (!b.ok()) return b.error();
  return base::HexEncode(*b);
}

base::Result<AdminState> NewAdminState(const std::string& name) {
  auto id = RandomHex(16);
  if (!id.ok()) return id.error();
  auto key = base::Ed25519GenerateKey();
  if (!key.ok()) return key.error();
  AdminState s;
  s.FleetID = *id;
  s.Admin = name;
  s.SignPriv = *key;
  return s;
}

base::Result<fleet::Credential> NewMemberCredential() {
  auto b = base::RandomBytes(16);
  if (!b.ok()) return b.error();
  std::string u = *b;
  u[6] = static_cast<char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3F) | 0x80);
  std::string h = base::HexEncode(u);
  auto pw = RandomHex(16);
  if (!pw.ok()) return pw.error();
  return fleet::Credential{h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                               h.substr(16, 4) + "-" + h.substr(20),
                           *pw};
}

base::Result<AdminMember> NewAdminMember(const std::string& name) {
  auto key = base::RandomBytes(fleet::kMemberKeySize);
  if (!key.ok()) return key.error();
  auto cred = NewMemberCredential();
  if (!cred.ok()) return cred.error();
  AdminMember m;
  m.Name = name;
  m.Key = *key;
  m.Cred = *cred;
  return m;
}

std::optional<std::string> ValidAdminName(const std::string& text) {
  std::string t = TrimUnicodeSpace(text);
  if (t.empty()) return std::nullopt;
  size_t count = 0;
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::DecodeRune(t, i);
    if (r < 0 || controlChar(r)) return std::nullopt;
    i += n;
    if (++count > 64) return std::nullopt;
  }
  return t;
}

std::optional<std::string> ValidSSHTarget(const std::string& text) {
  std::string t = TrimUnicodeSpace(text);
  if (t.empty() || t.size() > 255 || t[0] == '-') return std::nullopt;
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::DecodeRune(t, i);
    // A byte that is not UTF-8 is neither space nor control: it passes, as its bytes.
    if (r >= 0 && (unicodeSpace(r) || controlChar(r))) return std::nullopt;
    i += n;
  }
  return t;
}

base::Result<config::Config> ReadFleetConfig(const std::string& configPath) {
  auto bytes = base::ReadFileAtMost(configPath, base::kMaxStateFileBytes);
  if (!bytes.ok()) return bytes.error();
  return config::Parse(*bytes);
}

std::optional<size_t> AdminConfigServer(const std::vector<config::Server>& servers, const AdminServer& s) {
  for (size_t i = 0; i < servers.size(); ++i)
    if (setup::SameServerName(servers[i].Name, s.Name)) return i;
  if (s.MatchKey.empty()) return std::nullopt;
  std::optional<size_t> found;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (setup::ServerMatchKey(servers[i].Link) != s.MatchKey) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

std::set<std::string> MemberServersReady(const AdminMember& m) {
  std::vector<const std::vector<std::string>*> active;
  if (!m.Ready.empty() && !m.SharedRetired) active.push_back(&m.Ready);
  for (const auto& s : m.Slots)
    if (s.State == "issued") active.push_back(&s.Ready);
  std::set<std::string> out;
  if (active.empty()) return out;
  out.insert(active[0]->begin(), active[0]->end());
  for (size_t i = 1; i < active.size(); ++i) {
    std::set<std::string> next;
    for (const auto& id : *active[i])
      if (out.count(id)) next.insert(id);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> RevokedDevices(const AdminMember& m) {
  std::vector<std::string> out;
  for (const auto& s : m.Slots)
    if (s.State == "removed" && !s.Ready.empty()) out.push_back(s.ID);
  std::sort(out.begin(), out.end());
  return out;
}

Unfinished UnfinishedRemoval(const std::map<std::string, std::string>& names, const AdminMember& m) {
  std::set<std::string> ids;
  Unfinished out;
  for (const auto& s : m.Slots) {
    if (s.State != "removed" || s.Ready.empty()) continue;
    out.Slots.push_back(s.ID);
    ids.insert(s.Ready.begin(), s.Ready.end());
  }
  if (m.Revoked) ids.insert(m.Ready.begin(), m.Ready.end());
  for (const auto& id : ids) {
    auto it = names.find(id);
    out.Servers.push_back(it != names.end() && !it->second.empty() ? it->second : id);
  }
  std::sort(out.Servers.begin(), out.Servers.end());
  std::sort(out.Slots.begin(), out.Slots.end());
  return out;
}

base::Result<std::string> BackupKey(const std::string& passphrase, const std::string& salt) {
  return base::Scrypt(passphrase, salt, uint64_t{1} << 17, 8, 1, 32);
}

base::Result<std::string> SealAdminBackup(const std::string& passphrase, const AdminState& s, BackupKDF kdf) {
  std::string plain = base::DumpHTMLSafe(ToJSON(s));
  auto salt = base::RandomBytes(16);
  if (!salt.ok()) return salt.error();
  auto key = kdf(passphrase, *salt);
  if (!key.ok()) return key.error();
  auto nonce = base::RandomBytes(base::kGCMNonceSize);
  if (!nonce.ok()) return nonce.error();
  auto ct = base::AESGCMSeal(*key, *nonce, plain, "qvfb1");
  if (!ct.ok()) return ct.error();
  return "qvfb1" + *salt + *nonce + *ct;
}

base::Result<AdminState> OpenAdminBackup(const std::string& bytes, const std::string& passphrase,
                                         BackupKDF kdf) {
  if (bytes.size() < kBackupHeader + base::kGCMTagSize || bytes.compare(0, 5, "qvfb1") != 0)
    return ErrNotABackup;
  auto key = kdf(passphrase, bytes.substr(5, 16));
  if (!key.ok()) return key.error();
  auto plain = base::AESGCMOpen(*key, std::string_view(bytes).substr(21, base::kGCMNonceSize),
                                std::string_view(bytes).substr(kBackupHeader), "qvfb1");
  if (!plain.ok()) return ErrWrongPassphrase;
  auto j = base::ParseJson(*plain);
  AdminState s;
  if (!j.ok() || FromJSON(*j, &s) || s.FleetID.empty() || s.SignPriv.size() != fleet::kSignPrivSize)
    return ErrNotABackup;
  return s;
}

}  // namespace qv::fleetstate
