#pragma once
// The router's identity in router mode: an ECDSA P-256 key kept in router-identity.pem beside the
// configuration, the router id derived from its public key, and a self-signed TLS certificate made
// anew from that key at every start (never written to disk).
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/error.h"

namespace qv::lanapi {

struct RouterIdentity {
  std::string RouterID;  // 16 characters of [a-z2-7]
  std::string CertDER;   // the self-signed certificate
  std::string KeyDER;    // the private key, SEC 1 DER (for the TLS server)
  std::string SPKIDER;   // the public key as DER SubjectPublicKeyInfo
};

// How the key and the trust file are written: mode 0600, and the temporary file limited to
// administrators before any byte goes in, so the key is never readable by others even briefly.
base::AtomicWriteOptions AdminOnlyWrite();

// The router id of a public key: the first 10 bytes of the SHA-256 digest of its DER
// SubjectPublicKeyInfo, base32 (standard alphabet) without padding, lower case.
std::string RouterIDFromSPKIHash(std::string_view digest);

// Reads the key at path (only its first PEM block counts), or makes a new key and stores it there
// with mode 0600 when the file does not exist; then builds the identity.
base::Result<RouterIdentity> LoadOrCreateRouterIdentity(const std::string& path);

// The identity of a private key given as SEC 1 DER.
base::Result<RouterIdentity> NewRouterIdentity(std::string_view sec1DER);

}  // namespace qv::lanapi
