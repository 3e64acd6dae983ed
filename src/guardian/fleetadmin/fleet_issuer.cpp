/*
 * Builds one manifest per fleet member from the admin state and the config, seals it with that
 * member's key and uploads the sealed copies to the fleet servers. A full issue raises and saves
 * the version first, then records digests and per-server results in push-state.json, which a later
 * retry reads to find the servers still behind. A retry reuses the saved version only when the
 * rebuilt manifests match those digests, and otherwise issues anew. One mutex serialises issues
 * and retries; the admin state and the push state have their own locks, taken in that order and
 * not held during uploads. A background loop turns requests, busy answers and a periodic tick into
 * these runs.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "model/fleetfile/fleetfile.h"
#include "model/qvlink/qvlink.h"
#include "core/setup/identity.h"

namespace qv::fleetadmin {

using base::Error;
using base::Json;
using base::Result;

// Returned by TryIssue when another issue or retry holds the issuer's mutex; Issue waits instead.
const Error ErrIssueBusy = base::New("a fleet push is already running");
const Error ErrNotProtected =
    base::New("protection is not on, so nothing is pushed (it would leave outside the tunnel)");

namespace {

// Guards each load, change and save of push-state.json across the process. issueLocked takes it
// while holding the fleet admin lock, so code that holds this one must not then ask for the admin
// lock.
std::mutex& pushStateLock() {
  static std::mutex mu;
  return mu;
}

int64_t unix(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Trims the text and decodes it only when it starts with the qvlink prefix; other text passes
// through as a plain link, so callers need not know which form the config holds.
Result<std::string> decodedLink(const std::string& link) {
  std::string t(base::TrimSpace(link));
  if (t.rfind(qvlink::kPrefix, 0) == 0) return qvlink::Decode(t);
  return t;
}

std::string hexDigest(const std::string& text) {
  return base::HexEncode(base::SHA256(text));
}

}  // namespace

// ---- push-state.json ----

std::string PushStatePath(const std::string& configPath) {
  return fleetfile::Dir(configPath) + "/push-state.json";
}

// A missing file, broken JSON or a wrongly typed field gives a default state, not an error. With
// no pushed versions recorded, an already issued fleet then looks pending on every server, and the
// absent digests lead RetryPending to a new issue.
PushState LoadPushStateAt(const std::string& path) {
  PushState s;
  std::ifstream f(path, std::ios::binary);
  if (!f) return s;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = base::ParseJson(ss.str());
  if (!j.ok() || !j->is_object()) return s;
  // Filled separately from s so that an exception halfway drops the fields read so far instead of
  // returning a mix.
  PushState out;
  try {
    if (j->contains("issued_at")) out.IssuedAt = j->at("issued_at").get<int64_t>();
    if (j->contains("pushed"))
      for (auto& [k, v] : j->at("pushed").items()) out.Pushed[k] = v.get<int64_t>();
    if (j->contains("dirty")) out.Dirty = j->at("dirty").get<bool>();
    if (j->contains("last_code"))
      for (auto& [k, v] : j->at("last_code").items()) out.LastCode[k] = v.get<std::string>();
    if (j->contains("digests"))
      for (auto& [k, v] : j->at("digests").items()) out.Digests[k] = v.get<std::string>();
  } catch (const std::exception&) {
    return s;
  }
  return out;
}

// Optional fields are left out when false or empty, which the loader reads back as their defaults.
Error SavePushStateAt(const std::string& path, const PushState& s) {
  Json j = Json::object();
  j["issued_at"] = s.IssuedAt;
  Json pushed = Json::object();
  for (auto& [k, v] : s.Pushed) pushed[k] = v;
  j["pushed"] = pushed;
  if (s.Dirty) j["dirty"] = true;
  if (!s.LastCode.empty()) {
    Json c = Json::object();
    for (auto& [k, v] : s.LastCode) c[k] = v;
    j["last_code"] = c;
  }
  if (!s.Digests.empty()) {
    Json d = Json::object();
    for (auto& [k, v] : s.Digests) d[k] = v;
    j["digests"] = d;
  }
  return fleetfile::WriteJSONAtomic(path, j, 0600);
}

// Records that the pushed manifests are out of date. The flag survives a restart, and RetryPending
// answers it with a full issue, under a new version.
void MarkFleetIssueOwed(const std::string& adminPath) {
  std::string dir = adminPath.substr(0, adminPath.find_last_of('/'));
  std::string path = dir + "/push-state.json";
  std::lock_guard lock(pushStateLock());
  PushState s = LoadPushStateAt(path);
  // Already owed, so another write would change nothing.
  if (s.Dirty) return;
  s.Dirty = true;
  if (Error e = SavePushStateAt(path, s)) base::Logf("guardian_fleet_push_state_write_failed err=%v", e);
}

// ---- building ----

Result<std::map<std::string, fleet::Manifest>> BuildManifestsAt(const config::Config& cfg, int64_t version,
                                                                int64_t issuedAt,
                                                                const fleetstate::AdminState& st) {
  // The direct and proxy lists of all config rules are joined in config order into one set, which
  // every member that is not revoked receives.
  fleet::Rules rules;
  rules.Global = cfg.Global;
  for (const auto& r : cfg.Rules) {
    rules.Direct.insert(rules.Direct.end(), r.Direct.begin(), r.Direct.end());
    rules.Proxy.insert(rules.Proxy.end(), r.Proxy.begin(), r.Proxy.end());
  }
  std::map<std::string, fleet::Server> records;  // fleet server id -> record
  std::string current;
  // A fleet server without a matching config entry gets no record and so appears in no manifest.
  for (const auto& fs : st.Servers) {
    auto i = fleetstate::AdminConfigServer(cfg.Servers, fs);
    if (!i) continue;
    const config::Server& e = cfg.Servers[*i];
    fleet::Server rec;
    rec.ID = fs.ID;
    rec.Name = e.Name;
    auto link = decodedLink(e.Link);
    // Only the stripped form of a link goes into a manifest. A link that cannot be decoded or
    // stripped fails the whole build, so no member gets a list that silently lacks a server.
    Result<std::string> shared =
        link.ok() ? fleet::StripCredential(*link) : Result<std::string>(link.error());
    if (!shared.ok())
      return base::New("fleet server " + e.Name + ": its link cannot be shared (" + shared.error().Message() +
                       ")");
    rec.Link = *shared;
    if (!base::TrimSpace(e.UDP).empty()) {
      auto udp = decodedLink(e.UDP);
      Result<std::string> su = udp.ok() ? fleet::StripCredential(*udp) : Result<std::string>(udp.error());
      if (!su.ok())
        return base::New("fleet server " + e.Name + ": its udp link cannot be shared (" +
                         su.error().Message() + ")");
      rec.UDP = *su;
    }
    records[fs.ID] = rec;
    if (setup::SameServerName(e.Name, cfg.Current)) current = fs.ID;
  }
  std::map<std::string, fleet::Manifest> out;
  for (const auto& m : st.Members) {
    fleet::Manifest man;
    man.FleetID = st.FleetID;
    man.Member = m.Name;
    man.Version = version;
    man.IssuedAt = issuedAt;
    // A revoked member gets a manifest with the revoked flag and no servers or rules, but only
    // while the member or one of its slots still has a Ready entry. Otherwise it gets none.
    if (m.Revoked) {
      bool holds = !m.Ready.empty();
      for (const auto& s : m.Slots) holds = holds || !s.Ready.empty();
      if (!holds) continue;
      man.Revoked = true;
      out[m.Name] = man;
      continue;
    }
    auto ready = fleetstate::MemberServersReady(m);
    // Walking the fleet's server list, not the ready set, gives each manifest the fleet's order.
    // This also decides the fallback default: with fleet order a, b, c and b and c ready, the
    // servers are b, c, and if a is current the default is b.
    for (const auto& fs : st.Servers) {
      auto it = records.find(fs.ID);
      if (it != records.end() && ready.count(fs.ID)) man.Servers.push_back(it->second);
    }
    for (const auto& s : man.Servers)
      if (s.ID == current) man.Default = current;
    if (man.Default.empty() && !man.Servers.empty()) man.Default = man.Servers.front().ID;
    man.Rules = rules;
    man.RevokedDevices = fleetstate::RevokedDevices(m);
    out[m.Name] = man;
  }
  return out;
}

// Makes the code for one member, or for one device when slot is given, by running the normal build
// on a copy of the state holding just that member. An empty string, not an error, means no server
// is ready yet. The caller's state is not changed.
Result<std::string> EnrollmentCode(const config::Config& cfg, const fleetstate::AdminSlot* slot, int64_t now,
                                   const fleetstate::AdminState& st, const fleetstate::AdminMember& member) {
  fleetstate::AdminMember m = member;
  // The copy keeps this slot alone and drops the member's shared Ready entries, so the servers
  // listed depend on this device and not on its siblings.
  if (slot) {
    m.Ready.clear();
    m.SharedRetired = true;
    fleetstate::AdminSlot s = *slot;
    s.State = "issued";
    m.Slots = {s};
  }
  fleetstate::AdminState one = st;
  one.Members = {m};
  // Version 0 lies below whatever issueLocked assigns, so the first pushed manifest counts as
  // newer than the one in the code.
  auto built = BuildManifestsAt(cfg, 0, now, one);
  if (!built.ok()) return built.error();
  auto it = built->find(m.Name);
  if (it == built->end() || it->second.Servers.empty()) return std::string();
  fleet::Manifest man = it->second;
  // The rules are left out of the code; the member gets them with a pushed manifest. This must
  // happen before sealing, as the sealed bytes are final.
  man.Rules = fleet::Rules{};
  if (m.Key.size() != fleet::kMemberKeySize) return base::New("the member key is malformed");
  auto sealed = fleet::Seal(st.SignPriv, m.Key, man);
  if (!sealed.ok()) return sealed.error();
  qvlink::Enrollment e;
  e.FleetID = st.FleetID;
  e.Admin = st.Admin;
  // The public key is the tail of the signing key: of 64 bytes, bytes 32 to 63.
  e.SignPub = st.SignPriv.size() >= 32 ? st.SignPriv.substr(st.SignPriv.size() - 32) : std::string();
  e.MemberKey = m.Key;
  e.Member = m.Name;
  // The credential follows the target: the slot's own for a device, the member's otherwise. For a
  // device, Cred and DeviceCred carry the same pair.
  const fleet::Credential& c = slot ? slot->Cred : m.Cred;
  e.Cred = qvlink::EnrollCredential{c.UUID, c.HY2Password};
  e.Manifest = *sealed;
  if (slot) {
    e.Device = slot->ID;
    e.DeviceCred = e.Cred;
  }
  return qvlink::EncodeEnrollment(e);
}

// ---- the issuer ----

Result<std::vector<PushOutcome>> Issuer::Issue(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return issueLocked(ctx);
}

Result<std::vector<PushOutcome>> Issuer::TryIssue(const base::Context& ctx) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return ErrIssueBusy;
  return issueLocked(ctx);
}

// Only leaves a request for Run and returns at once. The flag is set under the queue mutex, so Run
// cannot miss it between its check and its wait.
void Issuer::IssueSoon() {
  {
    std::lock_guard l(qmu_);
    trigger_ = true;
  }
  qcv_.notify_all();
}

// The caller must hold mu_. Both Issue and RetryPending come here, and the mutex cannot be taken
// twice by one thread.
Result<std::vector<PushOutcome>> Issuer::issueLocked(const base::Context& ctx) {
  const std::string adminPath = fleetstate::AdminStatePath(ConfigPath);
  if (!Protected || !Protected()) {
    // Without protection the issue is not lost: an existing fleet is marked as owed, and a retry
    // issues it once protection is on.
    if (auto a = fleetstate::LoadAdminState(adminPath); a.ok() && a->Exists) MarkFleetIssueOwed(adminPath);
    return ErrNotProtected;
  }
  auto cfg = fleetstate::ReadFleetConfig(ConfigPath);
  if (!cfg.ok()) return base::Wrap(cfg.error(), "reading the config");
  fleetstate::AdminState st;
  std::map<std::string, fleet::Manifest> manifests;
  PushState ps;
  {
    // Held from load to save, so no other holder of this lock can change the state between reading
    // the version and storing the next one. It is released before the uploads, which may be slow.
    std::lock_guard admin(fleetstate::FleetAdminLock());
    auto loaded = fleetstate::LoadAdminState(adminPath);
    if (!loaded.ok()) return loaded.error();
    if (!loaded->Exists) return ErrNoFleet;
    st = loaded->State;
    int64_t at = unix(Now ? Now() : std::chrono::system_clock::now());
    // The version follows the clock but must always rise. With 1000 stored at time 5000 it becomes
    // 5000; a second issue in that same second gives 5001, as does a clock that was set back.
    int64_t version = std::max(st.Version + 1, at);
    auto built = BuildManifestsAt(*cfg, version, at, st);
    if (!built.ok()) return built.error();
    manifests = std::move(*built);
    st.Version = version;
    // Saved before anything is uploaded, so a crash during the push cannot lead to this version
    // being used again for other content.
    if (Error e = fleetstate::SaveFleetSecret(adminPath, fleetstate::ToJSON(st))) return e;
    std::lock_guard pl(pushStateLock());
    ps = LoadPushStateAt(PushStatePath(ConfigPath));
    ps.IssuedAt = at;
    // Cleared before the push, not after it: a change marked while the uploads run sets the flag
    // again, and finishPushState keeps it.
    ps.Dirty = false;
    ps.Digests.clear();
    // A manifest that cannot be turned into JSON gets no digest. The count then differs in
    // RetryPending, which issues anew.
    for (auto& [name, m] : manifests)
      if (auto j = fleet::ToJSON(m); j.ok()) ps.Digests[name] = hexDigest(j->dump());
    if (Error e = SavePushStateAt(PushStatePath(ConfigPath), ps))
      base::Logf("guardian_fleet_push_state_write_failed err=%v", e);
  }
  base::Logf("guardian_fleet_issued version=%d members=%d servers=%d", st.Version,
             static_cast<int64_t>(manifests.size()), static_cast<int64_t>(st.Servers.size()));
  auto out = push(ctx, *cfg, manifests, ps, nullptr, st);
  finishPushState(ps);
  return out;
}

// Pushes the current version again to the servers that lack it. With protection off, no fleet,
// nothing issued or nothing pending it returns an empty list, not an error.
Result<std::vector<PushOutcome>> Issuer::RetryPending(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!Protected || !Protected()) return std::vector<PushOutcome>{};
  PushState ps;
  {
    std::lock_guard pl(pushStateLock());
    ps = LoadPushStateAt(PushStatePath(ConfigPath));
  }
  if (ps.Dirty) return issueLocked(ctx);
  fleetstate::AdminState st;
  {
    std::lock_guard admin(fleetstate::FleetAdminLock());
    auto loaded = fleetstate::LoadAdminState(fleetstate::AdminStatePath(ConfigPath));
    if (!loaded.ok()) return loaded.error();
    if (!loaded->Exists) return std::vector<PushOutcome>{};
    st = loaded->State;
  }
  if (st.Version == 0) return std::vector<PushOutcome>{};
  std::vector<std::string> pending;
  // Pushed holds the last version a server took in full. With version 7 current, a server at 6 or
  // without an entry is pending.
  for (const auto& s : st.Servers) {
    auto it = ps.Pushed.find(s.ID);
    if (it == ps.Pushed.end() || it->second != st.Version) pending.push_back(s.ID);
  }
  if (pending.empty()) return std::vector<PushOutcome>{};
  auto cfg = fleetstate::ReadFleetConfig(ConfigPath);
  if (!cfg.ok()) return base::Wrap(cfg.error(), "reading the config");
  // The issue time is part of each manifest, so the rebuild must use the recorded one; a fresh
  // time would change every digest and turn each retry into a new issue.
  int64_t at = ps.IssuedAt ? ps.IssuedAt : unix(Now ? Now() : std::chrono::system_clock::now());
  auto built = BuildManifestsAt(*cfg, st.Version, at, st);
  if (!built.ok()) return built.error();
  // Content other than what this version carried would reach the pending servers under the
  // same version, and members skip a version they have seen: issue anew instead.
  bool same = !ps.Digests.empty() && ps.Digests.size() == built->size();
  // Equal counts plus a matching digest for every rebuilt name mean that both sets hold the same
  // members, so an added or removed member also counts as a change.
  for (auto& [name, m] : *built) {
    auto j = fleet::ToJSON(m);
    auto it = ps.Digests.find(name);
    if (!j.ok() || it == ps.Digests.end() || it->second != hexDigest(j->dump())) same = false;
  }
  if (!same) return issueLocked(ctx);
  auto out = push(ctx, *cfg, *built, ps, &pending, st);
  finishPushState(ps);
  return out;
}

// Stores the result of a push that ran without the push state lock. The file is read again just
// for the dirty flag; the other fields come from ps.
void Issuer::finishPushState(const PushState& ps) {
  std::lock_guard pl(pushStateLock());
  std::string path = PushStatePath(ConfigPath);
  PushState now = LoadPushStateAt(path);
  PushState out = ps;
  if (now.Dirty) out.Dirty = true;
  if (Error e = SavePushStateAt(path, out)) base::Logf("guardian_fleet_push_state_write_failed err=%v", e);
}

// Seals each manifest once and sends the same blobs to each chosen server; a null pending means
// every server. Results go into ps in memory, and the caller must save them through
// finishPushState.
std::vector<PushOutcome> Issuer::push(const base::Context& ctx, const config::Config& cfg,
                                      const std::map<std::string, fleet::Manifest>& manifests, PushState& ps,
                                      const std::vector<std::string>* pending,
                                      const fleetstate::AdminState& st) {
  std::vector<Sealed> blobs;
  bool sealFailed = false;
  for (const auto& m : st.Members) {
    auto it = manifests.find(m.Name);
    if (it == manifests.end()) continue;
    // A malformed key or failed seal skips that member but not the rest. The failure is
    // remembered, because no server can then count as up to date.
    if (m.Key.size() != fleet::kMemberKeySize) {
      sealFailed = true;
      continue;
    }
    auto sealed = fleet::Seal(st.SignPriv, m.Key, it->second);
    if (!sealed.ok()) {
      sealFailed = true;
      continue;
    }
    blobs.push_back({m.Name, fleet::BlobID(m.Key), *sealed});
  }
  std::optional<size_t> running;
  if (RunningState)
    running = fleetblob::RunningServerForTransport(cfg.Servers, cfg.UDP.Mode, RunningState(ctx));
  std::vector<PushOutcome> out;
  for (const auto& s : st.Servers) {
    if (pending && std::find(pending->begin(), pending->end(), s.ID) == pending->end()) continue;
    PushOutcome o = pushServer(ctx, cfg, running, s, blobs);
    // A busy core wakes Run, which retries after BusyRetry instead of waiting for the next regular
    // tick.
    if (o.Err == "fleet_push_core_busy") {
      {
        std::lock_guard l(qmu_);
        busy_ = true;
      }
      qcv_.notify_all();
    }
    // Even a server that took every blob gets an error here and stays pending, since one member's
    // manifest was never sent.
    if (o.Err.empty() && sealFailed) o.Err = "fleet_push_seal_failed";
    if (!o.Err.empty()) {
      ps.LastCode[s.ID] = o.Err;
    } else {
      ps.Pushed[s.ID] = st.Version;
      ps.LastCode.erase(s.ID);
    }
    base::Logf("guardian_fleet_push server=%s version=%d pushed=%d code=%q", s.ID, st.Version, o.Pushed,
               o.Err);
    out.push_back(std::move(o));
  }
  return out;
}

// Sends the blobs to one server, directly if it is the running one and through the relay call
// otherwise. An empty Err means that none was refused; Missing names the members whose blob did
// not arrive.
PushOutcome Issuer::pushServer(const base::Context& ctx, const config::Config& cfg,
                               std::optional<size_t> running, const fleetstate::AdminServer& s,
                               const std::vector<Sealed>& blobs) {
  PushOutcome o;
  o.Server = s.ID;
  auto entry = fleetstate::AdminConfigServer(cfg.Servers, s);
  if (!entry) {
    o.Err = "fleet_push_server_not_in_config";
    for (const auto& b : blobs) o.Missing.push_back(b.Member);
    return o;
  }
  if (running && *running == *entry) {
    for (size_t i = 0; i < blobs.size(); ++i) {
      Error e = PutCurrent ? PutCurrent(ctx, blobs[i].ID, blobs[i].Blob) : base::New("no tunnel road");
      if (e) {
        base::Logf("guardian_fleet_push_failed server=%s path=current err=%v", s.ID, e);
        o.Err = "fleet_push_unreachable";
        // The first failure ends the direct path. If the third of five blobs fails, Pushed is 2
        // and Missing lists the last three members.
        for (size_t k = i; k < blobs.size(); ++k) o.Missing.push_back(blobs[k].Member);
        return o;
      }
      ++o.Pushed;
    }
    return o;
  }
  // With nothing to send the server counts as up to date, without a relay request.
  if (blobs.empty()) return o;
  const config::Server& e = cfg.Servers[*entry];
  auto link = decodedLink(e.Link);
  std::string udp;
  if (!base::TrimSpace(e.UDP).empty())
    if (auto u = decodedLink(e.UDP); u.ok()) udp = *u;
  // One request per batch: the relay takes at most 256 items and 4 MiB of request, the
  // bodies counted as Base64.
  size_t i = 0;
  while (i < blobs.size()) {
    coreapi::BlobViaRequest req;
    // A link that fails to decode is sent as configured, while a UDP link that fails is left
    // empty.
    req.Link = link.ok() ? *link : e.Link;
    req.UDP = udp;
    req.Method = "PUT";
    size_t bytes = 1024 + req.Link.size() + req.UDP.size();
    size_t start = i;
    while (i < blobs.size() && req.Items.size() < kRelayItems) {
      // Base64 turns each started group of 3 bytes into 4 characters: a 100-byte blob takes 34
      // groups, so 136, and with a 16-character ID and the 32 extra it costs 184.
      size_t cost = (blobs[i].Blob.size() + 2) / 3 * 4 + blobs[i].ID.size() + 32;
      // The first item is taken whatever its size, so each round moves i forward and the outer
      // loop ends.
      if (!req.Items.empty() && bytes + cost > kRelayBytes) break;
      bytes += cost;
      req.Items.push_back({blobs[i].ID, blobs[i].Blob});
      ++i;
    }
    auto answer = BlobVia ? BlobVia(ctx, req) : Result<coreapi::BlobViaResponse>(base::New("no relay"));
    if (!answer.ok()) {
      if (base::Is(answer.error(), coreapi::ErrBlobViaUnsupported)) {
        o.Err = "fleet_push_core_too_old";
      } else if (base::Is(answer.error(), coreapi::ErrBlobViaBusy)) {
        base::Logf("guardian_fleet_push_deferred server=%s reason=core_busy", s.ID);
        o.Err = "fleet_push_core_busy";
      } else {
        base::Logf("guardian_fleet_push_failed server=%s path=blob_via err=%v", s.ID, answer.error());
        o.Err = "fleet_push_unreachable";
      }
      // A failed request leaves this batch and all later ones missing. Blobs from earlier batches
      // stay counted in Pushed.
      for (size_t k = start; k < blobs.size(); ++k) o.Missing.push_back(blobs[k].Member);
      return o;
    }
    // Answers match items by position. Only 204 counts as stored, and an item beyond a short
    // answer keeps status 0.
    for (size_t k = start; k < i; ++k) {
      int status = 0;
      if (k - start < answer->Items.size()) status = answer->Items[k - start].Status;
      if (status == 204) {
        ++o.Pushed;
        continue;
      }
      o.Missing.push_back(blobs[k].Member);
      base::Logf("guardian_fleet_push_failed server=%s path=blob_via member=%q store_status=%d", s.ID,
                 blobs[k].Member, static_cast<int64_t>(status));
      // Status 0 overrides an earlier refusal, but a refusal never replaces an earlier code.
      // Statuses 204, 500, 0 give one pushed, two missing and fleet_push_unreachable.
      if (status == 0)
        o.Err = "fleet_push_unreachable";
      else if (o.Err.empty())
        o.Err = "fleet_push_store_refused";
    }
  }
  return o;
}

// Does nothing without a readable fleet, and limits one run to 600 seconds. Missing protection or
// a missing fleet is an ordinary state here and is not logged as a failure.
void Issuer::runLogged(const base::Context& ctx, bool retry) {
  auto a = fleetstate::LoadAdminState(fleetstate::AdminStatePath(ConfigPath));
  if (!a.ok() || !a->Exists) return;
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(600));
  auto r = retry ? RetryPending(c) : Issue(c);
  cancel({});
  if (!r.ok() && !base::Is(r.error(), ErrNotProtected) && !base::Is(r.error(), ErrNoFleet))
    base::Logf("guardian_fleet_issue_failed err=%v", r.error());
}

// Blocks until the context ends, so it needs a thread of its own. Issues and retries run on that
// thread, one at a time, with the queue mutex released so that push can set busy_ and IssueSoon
// does not wait.
void Issuer::Run(const base::Context& ctx) {
  using clock = std::chrono::steady_clock;
  // Taking the mutex before notifying keeps the wake-up from falling between the loop's Done check
  // and its wait, which would delay shutdown until the next deadline.
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard l(qmu_);
    qcv_.notify_all();
  });
  auto nextRetry = clock::now() + RetryEvery;
  std::optional<clock::time_point> coalesceAt, busyAt;
  while (!ctx.Done()) {
    int fire = 0;  // 1 retry tick, 2 busy timer, 3 coalesce timer
    {
      std::unique_lock l(qmu_);
      while (!ctx.Done()) {
        if (trigger_) {
          trigger_ = false;
          // The first request fixes the deadline and later ones do not move it, so a burst ends in
          // one issue and a steady stream cannot postpone it for ever.
          if (!coalesceAt) coalesceAt = clock::now() + Coalesce;
        }
        if (busy_) {
          busy_ = false;
          if (!busyAt) busyAt = clock::now() + BusyRetry;
        }
        auto now = clock::now();
        // When several deadlines have passed, one fires per round and the others stay armed for
        // the next, the periodic retry first.
        if (now >= nextRetry) {
          fire = 1;
          // Counted from the old deadline to keep a steady rhythm; after a run longer than the
          // period the tick is due again at once.
          nextRetry += RetryEvery;
          break;
        }
        if (busyAt && now >= *busyAt) {
          fire = 2;
          busyAt.reset();
          break;
        }
        if (coalesceAt && now >= *coalesceAt) {
          fire = 3;
          coalesceAt.reset();
          break;
        }
        auto until = nextRetry;
        if (busyAt) until = std::min(until, *busyAt);
        if (coalesceAt) until = std::min(until, *coalesceAt);
        // Sleeps until the nearest deadline. An early or spurious wake is harmless, as the loop
        // checks the flags and times again.
        qcv_.wait_until(l, until);
      }
    }
    if (ctx.Done()) break;
    // Only the coalesce timer asks for a new issue; the tick and the busy timer retry what is
    // pending.
    runLogged(ctx, fire != 3);
  }
  // The callback captures this, so it is removed before Run returns.
  ctx.RemoveOnDone(id);
}

}  // namespace qv::fleetadmin
