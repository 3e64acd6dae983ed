#pragma once
// The fleet's records and their sealing. Members and the administrator meet only through
// small blobs on the fleet servers' stores, so everything a server holds is sealed here:
//
//  - a member's manifest (tag "qvfl1") is signed with the administrator's Ed25519 key and
//    encrypted under the member's key, stored under BlobID(member key): a server can
//    neither read nor forge one;
//  - a device status or problem report (tag "qvfr1") is encrypted under a key derived from
//    the member key and bound to the id it is stored under: a copy under another id does
//    not open.
//
// Every key and id comes from HKDF-SHA256 of the 32-byte member key (no salt) with a fixed
// label per role, so the administrator finds a member's records without any index.
//
// Pure: no state, no files, no connections; any thread may call anything here.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::fleet {

inline constexpr size_t kMemberKeySize = 32;
inline constexpr size_t kSignPrivSize = 64;
inline constexpr size_t kSignPubSize = 32;

// "this blob was sealed with a different member key, or it was altered": one value, so
// that callers tell it apart by identity (base::Is).
extern const base::Error ErrSealedForOther;
// "fleet manifest signature does not verify": one value, compared by identity.
extern const base::Error ErrSignature;

// The proxy credential of a member or a device on the fleet servers.
struct Credential {
  std::string UUID;         // uuid
  std::string HY2Password;  // hy2_password, omitted when empty
  bool operator==(const Credential&) const = default;
};

// A fleet server as members see it (links carry no credential).
struct Server {
  std::string ID;    // id: 16 lower-case hex characters
  std::string Name;  // name
  std::string Link;  // link: vless://, no credential
  std::string UDP;   // udp: hysteria2://, no credential, omitted when empty
  bool operator==(const Server&) const = default;
};

// The rules the administrator shares with every member.
struct Rules {
  bool Global = false;              // global
  std::vector<std::string> Direct;  // direct
  std::vector<std::string> Proxy;   // proxy
  bool operator==(const Rules&) const = default;
};

struct Manifest {
  std::string FleetID;                      // fleet_id
  std::string Member;                       // member
  int64_t Version = 0;                      // version
  int64_t IssuedAt = 0;                     // issued_at, Unix seconds
  std::vector<Server> Servers;              // servers
  std::string Default;                      // default: a server id, or empty
  fleet::Rules Rules;                       // rules
  bool Revoked = false;                     // revoked, omitted when false
  std::vector<std::string> RevokedDevices;  // revoked_devices, omitted when empty
  bool operator==(const Manifest&) const = default;
};

struct DeviceStatus {
  std::string Device;    // device
  std::string Member;    // member
  std::string Name;      // name
  std::string Platform;  // platform
  std::string Version;   // version
  bool Healthy = false;  // healthy
  std::string Server;    // server
  int64_t Applied = 0;   // applied
  std::string LastCode;  // last_code, omitted when empty
  std::string CredID;    // cred_id, omitted when empty
  int64_t At = 0;        // at
  bool operator==(const DeviceStatus&) const = default;
};

struct RecordRow {
  std::string App;                 // app
  std::string Path;                // path: the route group (tunnel, direct, blocked), never where a program lives
  std::vector<std::string> Dests;  // dests
  int64_t DestsMore = 0;           // dests_more, omitted when 0
  int64_t BytesUp = 0;             // bytes_up
  int64_t BytesDown = 0;           // bytes_down
  std::vector<std::string> Rules;  // rules, omitted when empty
  bool operator==(const RecordRow&) const = default;
};

struct Diagnostic {
  std::string ID;                 // id
  std::string Device;             // device
  std::string Member;             // member
  std::string DeviceName;         // device_name
  std::string Version;            // version
  int64_t At = 0;                 // at
  std::string Note;               // note, omitted when empty
  std::string Site;               // site, omitted when empty
  std::string Explain;            // explain: JSON text, omitted when empty
  std::string Doctor;             // doctor: JSON text, omitted when empty
  std::vector<RecordRow> Record;  // record, omitted when empty
  int64_t RecordSeconds = 0;      // record_seconds, omitted when 0
  std::string RecordGap;          // record_gap, omitted when empty
  int64_t Truncated = 0;          // truncated, omitted when 0
  bool operator==(const Diagnostic&) const = default;
};

// JSON of the records, keys in their order, empty optional fields left out. Raw fields
// that hold no JSON fail the encoding.
base::Json ToJSON(const Credential& c);
base::Json ToJSON(const Server& s);
base::Json ToJSON(const Rules& r);
base::Result<base::Json> ToJSON(const Manifest& m);
base::Result<base::Json> ToJSON(const DeviceStatus& s);
base::Result<base::Json> ToJSON(const Diagnostic& d);
// Readers: absent and null fields stay empty; a field of the wrong type is an error.
base::Error FromJSON(const base::Json& j, Credential* out);
base::Error FromJSON(const base::Json& j, Server* out);
base::Error FromJSON(const base::Json& j, Rules* out);
base::Error FromJSON(const base::Json& j, Manifest* out);
base::Error FromJSON(const base::Json& j, DeviceStatus* out);
base::Error FromJSON(const base::Json& j, Diagnostic* out);

// A problem report's bounds: what one report may carry so that it fits one blob.
inline constexpr size_t kMaxNoteChars = 500;          // code points
inline constexpr size_t kMaxRecordRows = 200;
inline constexpr size_t kMaxRowDests = 50;
inline constexpr size_t kMaxDiagnosticBytes = 196608;  // the JSON while it has rows, and the sealed blob

// Cuts the report in place, in this order: the note to its first 500 code points; the rows
// beyond 200 (each counted in Truncated); each row's destinations beyond 50 (counted in its
// DestsMore); then, while rows remain and the JSON is longer than 196,608 bytes, the last
// row (counted in Truncated). Rows come heaviest first, so the lightest go.
void CapDiagnostic(Diagnostic& d);

// The member's manifest blob id: 32 lower-case hex characters, the same on every call.
std::string BlobID(const std::string& memberKey);
// First half of every device-status id of the member (16 hex characters).
std::string StatusPrefix(const std::string& memberKey);
// First half of every problem-report id of the member (16 hex characters).
std::string DiagPrefix(const std::string& memberKey);
// DiagPrefix followed by 16 hex characters of 8 fresh random bytes.
base::Result<std::string> NewDiagBlobID(const std::string& memberKey);
// 16 lower-case hex characters of 8 fresh random bytes.
base::Result<std::string> NewDeviceID();

// The manifest blob: "qvfl1", a fresh nonce, and the AES-256-GCM encryption (blob id as
// additional data) of {"m": <the manifest's compact JSON>, "sig": <its Ed25519 signature>}.
// signPriv must be 64 bytes ("bad signing key").
base::Result<std::string> Seal(const std::string& signPriv, const std::string& memberKey, const Manifest& m);

// The checks in order, the first failure deciding: the public key is 32 bytes ("bad fleet
// public key"); the blob has at least 33 bytes and the tag ("not a qv fleet blob"); it
// decrypts (ErrSealedForOther); the envelope decodes (the decoder's error); the signature
// verifies over the exact bytes of "m" as they stand in the envelope (ErrSignature); "m"
// decodes as a manifest. Fleet id, member and version are the caller's to compare.
base::Result<Manifest> Open(const std::string& signPub, const std::string& blob,
                            const std::string& memberKey);

// A status or report blob ("qvfr1") for the id it is to be stored under.
base::Result<std::string> SealReport(const std::string& id, const DeviceStatus& s,
                                     const std::string& memberKey);
base::Result<std::string> SealReport(const std::string& id, const Diagnostic& d,
                                     const std::string& memberKey);
// "not a qv fleet report blob", ErrSealedForOther, or the decoder's error; *out is filled
// only on success.
base::Error OpenReport(const std::string& id, const std::string& blob, DeviceStatus* out,
                       const std::string& memberKey);
base::Error OpenReport(const std::string& id, const std::string& blob, Diagnostic* out,
                       const std::string& memberKey);

// The link without its user information; only vless:// and hysteria2:// links ("unparseable
// link", "unsupported link scheme"). Everything else of the link is kept.
base::Result<std::string> StripCredential(const std::string& link);

struct MemberLinkPair {
  std::string Main;  // vless:// with the member's uuid
  std::string UDP;   // hysteria2:// with the member's password, empty without a UDP link
};
// The member's own links to a fleet server.
base::Result<MemberLinkPair> MemberLinks(const Server& s, const Credential& c);

}  // namespace qv::fleet
