#pragma once
// The few primitives the sealed records are made of, on OpenSSL: random bytes, SHA-256,
// HMAC-SHA256, HKDF-SHA256, AES-256-GCM with a 12-byte nonce and a 16-byte tag, Ed25519
// and scrypt. Keys and data are byte strings; every function is safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// n bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);

std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
// RFC 5869; an empty salt stands for the hash length of zero bytes.
std::string HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// Ciphertext followed by the tag. The key must be 32 bytes and the nonce 12.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad);
// Fails with "message authentication failed" when the tag does not verify.
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);

// A new private key: the 32-byte seed followed by the 32-byte public key.
Result<std::string> Ed25519GenerateKey();
// priv is the 64-byte form above (only the seed is used); the answer is 64 bytes.
Result<std::string> Ed25519Sign(std::string_view priv, std::string_view message);
bool Ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig);

// scrypt of the passphrase; the memory bound is raised to what N and r need.
Result<std::string> Scrypt(std::string_view passphrase, std::string_view salt, uint64_t n, uint32_t r,
                           uint32_t p, size_t length);

}  // namespace qv::base
