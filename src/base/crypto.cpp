/*
 * Wraps OpenSSL so that callers pass and receive plain byte strings. Functions that report failure
 * do so with a fixed text, or with false for signature verification, and release their OpenSSL
 * objects on either path. HKDF is built on the HMAC here, key generation draws its seed from
 * RandomBytes, and the two AES-GCM functions share one layout, ciphertext then tag. Nothing is
 * kept between calls.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "base/format.h"

namespace qv::base {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Frees the cipher context on every return path. The pointer is null when allocation fails, so
// users test it before the first call; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

Error OpenSSLError(const char* what) {
  return Errorf("%s failed", what);
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Only a return of 1 means the buffer was filled. For n = 0 the source is not asked and the
  // result is an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return New("crypto/rand: the secure random source failed");
  return out;
}

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
             nullptr);
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  // Extract, then expand (RFC 5869), on HMAC alone: no state to set up or to fail.
  const std::string zero(32, '\0');
  std::string prk = HMACSHA256(salt.empty() ? std::string_view(zero) : salt, ikm);
  std::string out, t;
  // Each round yields 32 bytes, so a length of 42 takes two rounds, 64 bytes, and the resize cuts
  // off the last 22. A length of 0 runs none.
  for (unsigned char i = 1; out.size() < length; ++i) {
    // t is empty in the first round, so that block is just info and the counter byte 1; later
    // blocks start with the previous output, which chains them.
    std::string block = t;
    block.append(info);
    block.push_back(static_cast<char>(i));
    t = HMACSHA256(prk, block);
    out += t;
  }
  out.resize(length);
  return out;
}

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  if (key.size() != 32 || nonce.size() != kGCMNonceSize) return New("crypto/aes: bad key or nonce size");
  CipherCtx ctx;
  int len = 0;
  // GCM does not pad, so 5 bytes of plaintext give 5 of ciphertext and a 16-byte tag, 21 in all.
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: the associated data goes in first, with a null output because it is
  // authenticated but not emitted, and the tag can be read only after the final step. It is
  // written right behind the ciphertext.
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.c, o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kGCMTagSize, o + plaintext.size()) != 1)
    return OpenSSLError("AES-256-GCM seal");
  return out;
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != 32 || nonce.size() != kGCMNonceSize) return New("crypto/aes: bad key or nonce size");
  if (sealed.size() < kGCMTagSize) return New("message authentication failed");
  // Length of the ciphertext without its tag: 21 sealed bytes leave 5. The size check above keeps
  // this subtraction from wrapping.
  const size_t n = sealed.size() - kGCMTagSize;
  CipherCtx ctx;
  int len = 0;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  // The tag must be set before the final step, which is where it is compared. Until then the
  // decrypted bytes in out are unverified, so they are returned only when the whole chain
  // succeeds.
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.c, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.c, o, &len, U(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, o + len, &len) != 1)
    return New("message authentication failed");
  return out;
}

Result<std::string> Ed25519GenerateKey() {
  auto seed = RandomBytes(32);
  if (!seed.ok()) return seed.error();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(*seed), 32);
  if (!k) return OpenSSLError("Ed25519 key generation");
  std::string pub(32, '\0');
  size_t len = 32;
  // The public half is derived from the seed. The key is freed before ok is looked at, so both
  // outcomes release it.
  bool ok = EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1;
  EVP_PKEY_free(k);
  if (!ok) return OpenSSLError("Ed25519 key generation");
  return *seed + pub;
}

Result<std::string> Ed25519Sign(std::string_view priv, std::string_view message) {
  if (priv.size() != 64) return New("ed25519: bad private key length");
  // Reads just the first 32 bytes, the seed; OpenSSL derives the public key again from it.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(priv), 32);
  if (!k) return OpenSSLError("Ed25519 signing");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = 64;
  // No digest is named, since Ed25519 does its own hashing, and the message is signed in a single
  // call, not in pieces.
  bool ok =
      md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k) == 1 &&
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, U(message), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  if (!ok) return OpenSSLError("Ed25519 signing");
  return sig;
}

// Wrong sizes, a key OpenSSL refuses and a failed allocation all answer false, just like a
// signature that does not match.
bool Ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pub), 32);
  if (!k) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL can also report errors as negative values, which would count
  // as true.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(md, U(sig), sig.size(), U(message), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return ok;
}

// The memory bound follows the parameters, plus 1 MiB of slack: N = 2^17, r = 8, p = 1 gives 1024
// * 131075 + 1048576 = 135269376 bytes, just above the 128 MiB needed. OpenSSL refuses an N that
// is not a power of two above 1, which comes back as the error.
Result<std::string> Scrypt(std::string_view passphrase, std::string_view salt, uint64_t n, uint32_t r,
                           uint32_t p, size_t length) {
  // The default bound (32 MiB) is below what N = 2^17, r = 8 works through (128 MiB).
  const uint64_t maxmem = 128 * uint64_t{r} * (n + p + 2) + (uint64_t{1} << 20);
  std::string out(length, '\0');
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), U(salt), salt.size(), n, r, p, maxmem,
                     reinterpret_cast<unsigned char*>(out.data()), length) != 1)
    return New("scrypt: key derivation failed");
  return out;
}

}  // namespace qv::base
