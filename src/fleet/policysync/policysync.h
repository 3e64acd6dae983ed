#pragma once
// A user's own routing rules kept on the store of the server their tunnel runs through,
// sealed so that only holders of the same REALITY link find and read them: the blob id and
// the key both come from the link's user id, public key and short id, so the user's other
// devices with that link derive the same pair and the server learns nothing.
//
// Blob: "qvps1", a fresh 12-byte nonce, then the AES-256-GCM seal of the Policy JSON with
// the blob id (its 32 characters) as additional data.
//
// Also home of the one address of every server's blob store, on its own loopback.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::policysync {

inline constexpr int kStorePort = 51781;
// "127.0.0.1:51781": where the store listens and where every client sends its requests
// (through a tunnel, whose far end connects to its own loopback).
inline constexpr const char* StoreAddr = "127.0.0.1:51781";

struct Policy {
  int64_t Version = 0;              // version: Unix seconds of the push
  std::string UpdatedAt;            // updated_at: the same moment, RFC 3339 UTC
  bool Global = false;              // global
  std::vector<std::string> Direct;  // direct
  std::vector<std::string> Proxy;   // proxy
};

struct Derived {
  std::string BlobID;  // 32 lower-case hex characters
  std::string Key;     // 32 bytes
};

// From a server link or a qv:// bundle: the first vless:// link in it. "rules can only be
// synced through a reality server link (vless://, or a qv:// link that contains one)" when
// there is none; a bundle or link that does not decode gives its own error.
base::Result<Derived> Derive(const std::string& link);

// The blob; an empty key fails with "no key".
base::Result<std::string> Seal(const std::string& blobID, const std::string& key, int64_t version,
                               const std::string& updatedAt, bool global,
                               const std::vector<std::string>& direct, const std::vector<std::string>& proxy);

// The policy's compact JSON (keys in the order of the record, lists never null).
std::string PolicyJSON(const Policy& p);

}  // namespace qv::policysync
