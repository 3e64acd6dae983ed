/*
 * Turns fleet records into sealed blobs and back, and puts member credentials into server links. A
 * record goes through ToJSON to compact text, is encrypted under a key derived from the member
 * key, and comes back through decryption, parsing and FromJSON. Manifests take one step more:
 * their JSON is signed before sealing, and the signature is checked before the manifest is
 * decoded. Reports and manifests share the sealing layout but differ in tag, key label and
 * additional data, so one kind does not open as the other. Both sides must agree on labels, tags
 * and layout.
 */
#include "fleet/fleet/fleet.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "fleet/fleet/jsonfields.h"

namespace qv::fleet {

// AES-GCM gives a single failure for a wrong key, changed bytes or different additional data, so
// one error has to cover them all.
const base::Error ErrSealedForOther =
    base::New("this blob was sealed with a different member key, or it was altered");
const base::Error ErrSignature = base::New("fleet manifest signature does not verify");

namespace {

// One label per derived value; each differs from the others and from those of the rule
// policy, and every machine of a fleet must use the same.
constexpr std::string_view kLabelBlobID = "qv-fleet-manifest-id";        // 20 bytes
constexpr std::string_view kLabelManifestKey = "qv-fleet-manifest-key";  // 21 bytes
constexpr std::string_view kLabelStatusID = "qv-fleet-status-id";        // 18 bytes
constexpr std::string_view kLabelDiagID = "qv-fleet-diag-id";            // 16 bytes
constexpr std::string_view kLabelReportKey = "qv-fleet-report-key";      // 19 bytes
// The lengths catch a label that gained or lost a character. An edit that keeps the length passes
// unnoticed, yet changes the derived ids or keys, so existing blobs would no longer be found or
// opened.
static_assert(kLabelBlobID.size() == 20 && kLabelManifestKey.size() == 21 && kLabelStatusID.size() == 18 &&
              kLabelDiagID.size() == 16 && kLabelReportKey.size() == 19);

// Both tags must stay five bytes long: kHeader and the slicing in the two openers count on it.
constexpr std::string_view kManifestTag = "qvfl1";
constexpr std::string_view kReportTag = "qvfr1";
// Tag and nonce come to 5 + 12 = 17 bytes; with the 16-byte GCM tag the smallest blob is 33 bytes,
// which is an encryption of empty text.
constexpr size_t kHeader = 5 + base::kGCMNonceSize;
constexpr size_t kMinBlob = kHeader + base::kGCMTagSize;

std::string hkdfBytes(const std::string& key, std::string_view label, size_t n) {
  return base::HKDFSHA256(key, "", label, n);
}

std::string aeadFor(const std::string& key) {
  return hkdfBytes(key, kLabelManifestKey, 32);
}
std::string reportAEAD(const std::string& key) {
  return hkdfBytes(key, kLabelReportKey, 32);
}

// Lays out the blob as tag, nonce, then ciphertext. The additional data is authenticated but not
// stored, so the opener must supply the same value again. The nonce is drawn anew on each call
// because GCM loses its protection when a nonce repeats under one key; sealing the same text twice
// therefore gives different blobs.
base::Result<std::string> sealWith(std::string_view tag, const std::string& key, const std::string& aad,
                                   std::string_view plaintext) {
  auto nonce = base::RandomBytes(base::kGCMNonceSize);
  if (!nonce.ok()) return nonce.error();
  auto ct = base::AESGCMSeal(key, *nonce, plaintext, aad);
  if (!ct.ok()) return ct.error();
  std::string out(tag);
  out += *nonce;
  out += *ct;
  return out;
}

// The span of the value of key in the JSON object text (already known to be valid JSON),
// the last one when the key repeats, or none.
std::string_view memberSpan(std::string_view s, std::string_view key, bool* found) {
  *found = false;
  std::string_view out;
  auto members = base::RawObjectMembers(s);
  if (!members) return out;
  for (const auto& [name, value] : *members)
    if (name == key) {
      // Carries on after a match, so that a later duplicate replaces an earlier one.
      out = value;
      *found = true;
    }
  return out;
}

// Parses the text so that it is nested as a value and not written as a quoted string. Text that is
// not JSON fails here, and with it the whole record.
base::Result<base::Json> rawValue(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return base::Errorf("json: error calling MarshalJSON for a raw value: %w", j.error());
  return *j;
}

base::Json strList(const std::vector<std::string>& v) {
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

base::Result<base::Json> parseText(const std::string& text) {
  return base::ParseJson(text);
}

// Decodes into a local value and moves it out only on success, so a failure halfway through leaves
// the caller's record as it was. The fresh value also matters because the list readers append to
// what is already there.
template <class T>
base::Error decodeText(std::string_view text, T* out) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  T v;
  if (base::Error e = FromJSON(*j, &v)) return e;
  *out = std::move(v);
  return {};
}

// Each derived byte becomes two hex characters: n = 16 gives 32 characters, n = 8 gives 16.
std::string hexDerived(const std::string& key, std::string_view label, size_t n) {
  return base::HexEncode(hkdfBytes(key, label, n));
}

base::Result<std::string> randomHex8() {
  auto b = base::RandomBytes(8);
  if (!b.ok()) return b.error();
  return base::HexEncode(*b);
}

// Takes the encoding as a Result, so both SealReport overloads can pass ToJSON's outcome straight
// in and an encoding error comes out unchanged.
base::Result<std::string> sealReportJSON(const std::string& id, base::Result<base::Json> j,
                                         const std::string& key) {
  if (!j.ok()) return j.error();
  std::string text;
  // An exception from the encoder is turned into an ordinary error, the form in which callers
  // receive the other failures.
  try {
    text = base::DumpHTMLSafe(*j);
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
  return sealWith(kReportTag, reportAEAD(key), id, text);
}

base::Result<std::string> openReportText(const std::string& id, const std::string& blob,
                                         const std::string& key) {
  std::string k = reportAEAD(key);
  // The length test must come before the slicing below, since substr throws when its start lies
  // past the end.
  if (blob.size() < kMinBlob || blob.compare(0, 5, kReportTag) != 0)
    return base::New("not a qv fleet report blob");
  // The storage id is the additional data, which is what makes a blob copied under another id fail
  // to open.
  auto pt = base::AESGCMOpen(k, std::string_view(blob).substr(5, base::kGCMNonceSize),
                             std::string_view(blob).substr(kHeader), id);
  if (!pt.ok()) return ErrSealedForOther;
  return *pt;
}

}  // namespace

// ---- JSON of the records ----

base::Json ToJSON(const Credential& c) {
  base::Json j = base::Json::object();
  j["uuid"] = c.UUID;
  // Leaving the key out loses nothing, as the reader keeps an absent field empty.
  if (!c.HY2Password.empty()) j["hy2_password"] = c.HY2Password;
  return j;
}

base::Json ToJSON(const Server& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["link"] = s.Link;
  if (!s.UDP.empty()) j["udp"] = s.UDP;
  return j;
}

// Empty lists are written as [] here, unlike the optional lists of other records, which are left
// out.
base::Json ToJSON(const Rules& r) {
  base::Json j = base::Json::object();
  j["global"] = r.Global;
  j["direct"] = strList(r.Direct);
  j["proxy"] = strList(r.Proxy);
  return j;
}

base::Result<base::Json> ToJSON(const Manifest& m) {
  base::Json j = base::Json::object();
  j["fleet_id"] = m.FleetID;
  j["member"] = m.Member;
  j["version"] = m.Version;
  j["issued_at"] = m.IssuedAt;
  base::Json servers = base::Json::array();
  for (const auto& s : m.Servers) servers.push_back(ToJSON(s));
  j["servers"] = std::move(servers);
  j["default"] = m.Default;
  j["rules"] = ToJSON(m.Rules);
  if (m.Revoked) j["revoked"] = true;
  if (!m.RevokedDevices.empty()) j["revoked_devices"] = strList(m.RevokedDevices);
  return j;
}

base::Result<base::Json> ToJSON(const DeviceStatus& s) {
  base::Json j = base::Json::object();
  j["device"] = s.Device;
  j["member"] = s.Member;
  j["name"] = s.Name;
  j["platform"] = s.Platform;
  j["version"] = s.Version;
  j["healthy"] = s.Healthy;
  j["server"] = s.Server;
  j["applied"] = s.Applied;
  if (!s.LastCode.empty()) j["last_code"] = s.LastCode;
  if (!s.CredID.empty()) j["cred_id"] = s.CredID;
  j["at"] = s.At;
  return j;
}

base::Result<base::Json> ToJSON(const Diagnostic& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["device"] = d.Device;
  j["member"] = d.Member;
  j["device_name"] = d.DeviceName;
  j["version"] = d.Version;
  j["at"] = d.At;
  if (!d.Note.empty()) j["note"] = d.Note;
  if (!d.Site.empty()) j["site"] = d.Site;
  // These two fields already hold JSON text and are nested as values. Empty text is skipped first
  // because it would not parse.
  for (auto [key, text] : {std::pair{"explain", &d.Explain}, std::pair{"doctor", &d.Doctor}}) {
    if (text->empty()) continue;
    auto v = rawValue(*text);
    if (!v.ok()) return v.error();
    j[key] = std::move(*v);
  }
  if (!d.Record.empty()) {
    base::Json rows = base::Json::array();
    for (const auto& r : d.Record) {
      base::Json row = base::Json::object();
      row["app"] = r.App;
      row["path"] = r.Path;
      row["dests"] = strList(r.Dests);
      // A zero count is left out and reads back as zero.
      if (r.DestsMore) row["dests_more"] = r.DestsMore;
      row["bytes_up"] = r.BytesUp;
      row["bytes_down"] = r.BytesDown;
      if (!r.Rules.empty()) row["rules"] = strList(r.Rules);
      rows.push_back(std::move(row));
    }
    j["record"] = std::move(rows);
  }
  if (d.RecordSeconds) j["record_seconds"] = d.RecordSeconds;
  if (!d.RecordGap.empty()) j["record_gap"] = d.RecordGap;
  if (d.Truncated) j["truncated"] = d.Truncated;
  return j;
}

// The readers below all follow this pattern: each field is handed to JSONFields, and the outcome
// is asked for once at the end. On an error some fields may already be filled, so callers that
// need all or nothing go through decodeText.
base::Error FromJSON(const base::Json& j, Credential* out) {
  JSONFields f(j, "Credential");
  f.Str("uuid", &out->UUID);
  f.Str("hy2_password", &out->HY2Password);
  return f.Err();
}

base::Error FromJSON(const base::Json& j, Server* out) {
  JSONFields f(j, "Server");
  f.Str("id", &out->ID);
  f.Str("name", &out->Name);
  f.Str("link", &out->Link);
  f.Str("udp", &out->UDP);
  return f.Err();
}

base::Error FromJSON(const base::Json& j, Rules* out) {
  JSONFields f(j, "Rules");
  f.Bool("global", &out->Global);
  f.StrList("direct", &out->Direct);
  f.StrList("proxy", &out->Proxy);
  return f.Err();
}

base::Error FromJSON(const base::Json& j, Manifest* out) {
  JSONFields f(j, "Manifest");
  f.Str("fleet_id", &out->FleetID);
  f.Str("member", &out->Member);
  f.Int("version", &out->Version);
  f.Int("issued_at", &out->IssuedAt);
  // Each element is decoded into its own Server and appended only when it is good; an element's
  // error is returned to the list reader.
  f.List("servers", [out](const base::Json& e) {
    Server s;
    if (base::Error err = FromJSON(e, &s)) return err;
    out->Servers.push_back(std::move(s));
    return base::Error{};
  });
  f.Str("default", &out->Default);
  f.Object("rules", [out](const base::Json& e) { return FromJSON(e, &out->Rules); });
  f.Bool("revoked", &out->Revoked);
  f.StrList("revoked_devices", &out->RevokedDevices);
  return f.Err();
}

base::Error FromJSON(const base::Json& j, DeviceStatus* out) {
  JSONFields f(j, "DeviceStatus");
  f.Str("device", &out->Device);
  f.Str("member", &out->Member);
  f.Str("name", &out->Name);
  f.Str("platform", &out->Platform);
  f.Str("version", &out->Version);
  f.Bool("healthy", &out->Healthy);
  f.Str("server", &out->Server);
  f.Int("applied", &out->Applied);
  f.Str("last_code", &out->LastCode);
  f.Str("cred_id", &out->CredID);
  f.Int("at", &out->At);
  return f.Err();
}

base::Error FromJSON(const base::Json& j, Diagnostic* out) {
  JSONFields f(j, "Diagnostic");
  f.Str("id", &out->ID);
  f.Str("device", &out->Device);
  f.Str("member", &out->Member);
  f.Str("device_name", &out->DeviceName);
  f.Str("version", &out->Version);
  f.Int("at", &out->At);
  f.Str("note", &out->Note);
  f.Str("site", &out->Site);
  // Raw keeps the nested value as JSON text, the counterpart of rawValue on the writing side.
  f.Raw("explain", &out->Explain);
  f.Raw("doctor", &out->Doctor);
  f.List("record", [out](const base::Json& e) {
    JSONFields r(e, "RecordRow");
    RecordRow row;
    r.Str("app", &row.App);
    r.Str("path", &row.Path);
    r.StrList("dests", &row.Dests);
    r.Int("dests_more", &row.DestsMore);
    r.Int("bytes_up", &row.BytesUp);
    r.Int("bytes_down", &row.BytesDown);
    r.StrList("rules", &row.Rules);
    // Checked before the append, so a malformed row does not enter the record.
    if (r.Err()) return r.Err();
    out->Record.push_back(std::move(row));
    return base::Error{};
  });
  f.Int("record_seconds", &out->RecordSeconds);
  f.Str("record_gap", &out->RecordGap);
  f.Int("truncated", &out->Truncated);
  return f.Err();
}

// ---- ids ----

std::string BlobID(const std::string& memberKey) {
  // Depends on the member key alone, so Seal and Open can each compute the id and neither needs it
  // passed in.
  return hexDerived(memberKey, kLabelBlobID, 16);
}
std::string StatusPrefix(const std::string& memberKey) {
  return hexDerived(memberKey, kLabelStatusID, 8);
}
std::string DiagPrefix(const std::string& memberKey) {
  return hexDerived(memberKey, kLabelDiagID, 8);
}

// The fixed prefix of 16 characters and the random 16 make 32, the same length as a manifest id.
// The prefix ties the report to its member while the random half keeps reports apart.
base::Result<std::string> NewDiagBlobID(const std::string& memberKey) {
  auto r = randomHex8();
  if (!r.ok()) return r.error();
  return DiagPrefix(memberKey) + *r;
}

base::Result<std::string> NewDeviceID() {
  return randomHex8();
}

// ---- manifests ----

base::Result<std::string> Seal(const std::string& signPriv, const std::string& memberKey, const Manifest& m) {
  if (signPriv.size() != kSignPrivSize) return base::New("bad signing key");
  auto j = ToJSON(m);
  if (!j.ok()) return j.error();
  // The body is encoded once, and this one string is both signed and placed in the envelope.
  std::string body = base::DumpHTMLSafe(*j);
  auto sig = base::Ed25519Sign(signPriv, body);
  if (!sig.ok()) return sig.error();
  // The envelope is joined by hand so that the signed bytes enter it untouched. Building it as a
  // JSON object and encoding that would risk different bytes under "m" and a signature that fails
  // in Open.
  std::string env = "{\"m\":" + body + ",\"sig\":";
  base::AppendJSONString(env, base::Base64Encode(*sig));
  env += "}";
  // Encryption key and blob id come from the same member key under different labels, so the id,
  // which is visible to the store, does not reveal the key.
  return sealWith(kManifestTag, aeadFor(memberKey), BlobID(memberKey), env);
}

base::Result<Manifest> Open(const std::string& signPub, const std::string& blob,
                            const std::string& memberKey) {
  if (signPub.size() != kSignPubSize) return base::New("bad fleet public key");
  std::string key = aeadFor(memberKey);
  if (blob.size() < kMinBlob || blob.compare(0, 5, kManifestTag) != 0)
    return base::New("not a qv fleet blob");
  auto env = base::AESGCMOpen(key, std::string_view(blob).substr(5, base::kGCMNonceSize),
                              std::string_view(blob).substr(kHeader), BlobID(memberKey));
  if (!env.ok()) return ErrSealedForOther;
  // The envelope is parsed as a whole first because memberSpan expects text already known to be
  // valid JSON.
  auto parsed = parseText(*env);
  if (!parsed.ok()) return parsed.error();
  std::string sigText;
  {
    JSONFields f(*parsed, "envelope");
    f.Str("sig", &sigText);
    if (f.Err()) return f.Err();
  }
  // The signature covers the bytes that were signed, which are the bytes of "m" as they
  // stand here: decoding and encoding them again would verify something else.
  bool found = false;
  // This is a view into the decrypted text, so env must stay alive and unchanged until the
  // manifest has been decoded.
  std::string_view m = memberSpan(*env, "m", &found);
  auto sig = base::Base64Decode(sigText);
  // A signature that is not valid base64 is treated just like one that does not verify.
  if (!sig.ok() || !base::Ed25519Verify(signPub, m, *sig)) return ErrSignature;
  Manifest out;
  // Decoding comes after the signature check, so a manifest's fields are not interpreted until its
  // bytes have been verified.
  if (base::Error e = decodeText(m, &out)) return e;
  return out;
}

// ---- status and reports ----

base::Result<std::string> SealReport(const std::string& id, const DeviceStatus& s,
                                     const std::string& memberKey) {
  // Reports carry no signature. Opening one shows that the sealer held the member key or the
  // report key derived from it, not which device that was; the device field is the sender's own
  // statement.
  return sealReportJSON(id, ToJSON(s), memberKey);
}

base::Result<std::string> SealReport(const std::string& id, const Diagnostic& d,
                                     const std::string& memberKey) {
  return sealReportJSON(id, ToJSON(d), memberKey);
}

base::Error OpenReport(const std::string& id, const std::string& blob, DeviceStatus* out,
                       const std::string& memberKey) {
  auto t = openReportText(id, blob, memberKey);
  if (!t.ok()) return t.error();
  return decodeText(*t, out);
}

base::Error OpenReport(const std::string& id, const std::string& blob, Diagnostic* out,
                       const std::string& memberKey) {
  auto t = openReportText(id, blob, memberKey);
  if (!t.ok()) return t.error();
  return decodeText(*t, out);
}

// ---- links ----

namespace {

// Failures give fixed texts in place of the parser's own error, so no part of the link, which may
// hold a credential, gets into the message.
base::Result<base::URL> parseKnown(const std::string& link) {
  auto u = base::ParseURL(link);
  if (!u.ok()) return base::New("unparseable link");
  if (u->Scheme != "vless" && u->Scheme != "hysteria2") return base::New("unsupported link scheme");
  return *u;
}

// The credential sits in the user name for both schemes, and any old password is dropped:
// "old:pw@host" with user "new" becomes "new@host", and with an empty user just "host". The URL is
// taken by value, so the caller's copy keeps its parts.
std::string withUser(base::URL u, const std::string& user) {
  u.Username = user;
  u.HasUser = !user.empty();
  u.Password.clear();
  u.HasPassword = false;
  return u.String();
}

}  // namespace

base::Result<std::string> StripCredential(const std::string& link) {
  auto u = parseKnown(link);
  if (!u.ok()) return u.error();
  return withUser(*u, "");
}

base::Result<MemberLinkPair> MemberLinks(const Server& s, const Credential& c) {
  auto main = parseKnown(s.Link);
  if (!main.ok()) return main.error();
  // parseKnown accepts either scheme, so each link is checked again here for the one its place
  // requires.
  if (main->Scheme != "vless") return base::New("server link is not vless://");
  if (c.UUID.empty()) return base::New("member credential has no uuid");
  MemberLinkPair out;
  out.Main = withUser(*main, c.UUID);
  // Returning here means the Hysteria2 password is demanded only when the server has a UDP link.
  if (s.UDP.empty()) return out;
  auto udp = parseKnown(s.UDP);
  if (!udp.ok()) return udp.error();
  if (udp->Scheme != "hysteria2") return base::New("server udp link is not hysteria2://");
  // A missing password fails the whole pair; the main link is not returned alone, so the caller
  // learns that the credential is incomplete.
  if (c.HY2Password.empty()) return base::New("member credential has no hysteria2 password");
  out.UDP = withUser(*udp, c.HY2Password);
  return out;
}

}  // namespace qv::fleet
