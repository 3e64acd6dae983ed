#pragma once
// The phone keys a router trusts (router-trust.json beside the configuration): a JSON array of
// entries in the order they were added. The file is read anew for every request, so a change made
// by hand counts at the next one; one lock makes each whole read-change-write one operation.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::lanapi {

struct TrustEntry {
  std::string KeyID;    // key_id: 16 lower-case hex characters
  std::string Key;      // key: DER SubjectPublicKeyInfo in base64
  std::string Role;     // "manager" or "viewer"
  std::string Source;   // "pairing" for keys that pairing stored
  std::string Name;     // left out of the file when empty
  std::string AddedAt;  // RFC 3339 as stored (UTC, with the fraction the time has)
};

// The first 8 bytes of the SHA-256 digest of a DER SubjectPublicKeyInfo, in lower-case hex.
std::string LANKeyID(std::string_view spkiDER);

inline constexpr size_t kMaxTrusted = 16;

class TrustStore {
 public:
  explicit TrustStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  base::Result<std::vector<TrustEntry>> List();
  // The entry with exactly this key id; an unreadable file is logged and trusts nobody.
  std::optional<TrustEntry> Find(std::string_view keyID);
  // Replaces an entry of the same key id (moved to the end); "trust list is full" past 16.
  base::Error Add(const TrustEntry& e);
  // The new manager replaces every manager that pairing added; no limit applies.
  base::Error ReplacePairingManagers(const TrustEntry& e);
  // Whether an entry was removed; the file is only written when one was.
  base::Result<bool> Remove(std::string_view keyID);

 private:
  base::Result<std::vector<TrustEntry>> LoadLocked();
  base::Error SaveLocked(const std::vector<TrustEntry>& entries);

  std::string path_;
  std::mutex fileMu_;  // one whole read, or read-change-write, of the file
};

// The JSON of the public view of an entry (no key material): key_id, role, source, name, added_at
// without fractional seconds.
std::string PublicAddedAt(std::string_view addedAt);

}  // namespace qv::lanapi
