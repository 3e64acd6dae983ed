/*
 * Runs the router's half of the exchange, with OpenSSL for hashing and random bytes and libsodium
 * for ristretto255. RouterExchange draws 64 random bytes and hands them to RouterExchangeWith,
 * which derives the generator from code, salt and binding, multiplies it by the secret scalar to
 * make MsgB, multiplies the phone's element by the same scalar and keys both tags from the
 * product. No state survives a call apart from libsodium's one-time start-up. NewCode stands apart
 * from that path and draws the code itself.
 */
#include "guardian/lanpair/lanpair.h"
#include "guardian/lanpair/lanpair_internal.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdint>

#include "base/format.h"

namespace qv::lanpair {
namespace {

// The length goes first, high byte before low, so neighbouring fields cannot run together: "ab"
// then "c" gives other bytes than "a" then "bc". Only 16 bits of the size are written, so a field
// has to stay below 65536 bytes.
void AppendField(std::string& out, std::string_view field) {
  out.push_back(static_cast<char>((field.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(field.size() & 0xff));
  out.append(field);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

base::Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info,
                                     size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return base::New("hkdf unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, on the
  // failure path too.
  EVP_KDF_free(kdf);
  if (!kctx) return base::New("hkdf unavailable");
  // These entries point into the caller's strings without copying them, so the strings must live
  // until the derive call returns. The size 0 for the digest name makes OpenSSL measure the C
  // string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(n, '\0');
  int rc = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), n, params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return base::New("hkdf failed");
  return out;
}

bool SodiumReady() {
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure. The static runs it once, even with several threads, and a failure is remembered for
  // the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

ExchangeContext ContextOf(const Binding& b) {
  ExchangeContext c;
  c.Initiator = std::string(kPhoneIdentity);
  c.Responder = b.RouterID;
  // The phone has to append the same fields in the same order; any difference changes the
  // generator and with it both tags.
  AppendField(c.AssociatedData, kProtocolLabel);
  AppendField(c.AssociatedData, b.SessionID);
  AppendField(c.AssociatedData, b.Role);
  AppendField(c.AssociatedData, b.PhoneKey);
  return c;
}

std::string Confirm(std::string_view sharedKey, std::string_view side) {
  std::string text(kConfirmLabel);
  text.append(side);
  return HMACSHA256(sharedKey, text);
}

base::Result<std::string> Generator(std::string_view code, std::string_view salt,
                                    const ExchangeContext& ctx) {
  if (!SodiumReady()) return base::New("ristretto255 unavailable");
  std::string info;
  AppendField(info, kExchangeLabel);
  AppendField(info, ctx.Initiator);
  AppendField(info, ctx.Responder);
  AppendField(info, ctx.AssociatedData);
  // The code is the HKDF secret and the salt comes from the phone's message.
  // ristretto255_from_hash takes 64 bytes, hence the output length.
  auto h = HKDFSHA256(code, salt, info, crypto_core_ristretto255_HASHBYTES);
  if (!h.ok()) return h.error();
  std::string g(crypto_core_ristretto255_BYTES, '\0');
  crypto_core_ristretto255_from_hash(reinterpret_cast<unsigned char*>(g.data()),
                                     reinterpret_cast<const unsigned char*>(h->data()));
  return g;
}

std::string SharedKey(std::string_view msgA, std::string_view msgB, std::string_view product) {
  // The HMAC key is the transcript, 48 + 32 = 80 bytes, and the product is the message, so a
  // changed byte in either message changes the key.
  std::string key(msgA);
  key.append(msgB);
  return HMACSHA256(key, product);
}

base::Result<RouterResult> RouterExchange(std::string_view code, std::string_view msgA, const Binding& b) {
  unsigned char wide[crypto_core_ristretto255_NONREDUCEDSCALARBYTES];
  if (RAND_bytes(wide, sizeof wide) != 1) return base::New("secure random source failed");
  auto r = internal::RouterExchangeWith(code, msgA, b,
                                        std::string_view(reinterpret_cast<char*>(wide), sizeof wide));
  sodium_memzero(wide, sizeof wide);
  return r;
}

base::Result<RouterResult> internal::RouterExchangeWith(std::string_view code, std::string_view msgA,
                                                        const Binding& b, std::string_view wideScalar) {
  if (msgA.size() != kMsgALen) return base::New("pairing message has the wrong length");
  if (wideScalar.size() != crypto_core_ristretto255_NONREDUCEDSCALARBYTES) return base::New("bad scalar");
  if (!SodiumReady()) return base::New("ristretto255 unavailable");
  // Bytes 0 to 15 of msgA are the salt, bytes 16 to 47 the phone's element; the length check above
  // makes both slices valid.
  auto g = Generator(code, msgA.substr(0, 16), ContextOf(b));
  if (!g.ok()) return g.error();
  unsigned char scalar[crypto_core_ristretto255_SCALARBYTES];
  // Reducing 64 bytes rather than 32 leaves practically no bias in the scalar.
  crypto_core_ristretto255_scalar_reduce(scalar, reinterpret_cast<const unsigned char*>(wideScalar.data()));

  RouterResult r;
  r.MsgB.assign(kMsgBLen, '\0');
  int bad = crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(r.MsgB.data()), scalar,
                                           reinterpret_cast<const unsigned char*>(g->data()));
  const auto* phoneElem = reinterpret_cast<const unsigned char*>(msgA.data() + 16);
  unsigned char product[crypto_core_ristretto255_BYTES];
  // A failure is carried in bad instead of returned here, so the scalar is wiped on the failing
  // path as well.
  if (!bad && !crypto_core_ristretto255_is_valid_point(phoneElem)) bad = 1;
  // crypto_scalarmult_ristretto255 refuses a product that is the identity element.
  if (!bad) bad = crypto_scalarmult_ristretto255(product, scalar, phoneElem);
  sodium_memzero(scalar, sizeof scalar);
  if (bad) return base::New("pairing message does not hold a usable group element");

  std::string sk =
      SharedKey(msgA, r.MsgB, std::string_view(reinterpret_cast<char*>(product), sizeof product));
  sodium_memzero(product, sizeof product);
  r.RouterTag = Confirm(sk, kRouterSide);
  r.PhoneTag = Confirm(sk, kPhoneSide);
  sodium_memzero(sk.data(), sk.size());
  return r;
}

base::Result<std::string> NewCode() {
  // Rejection sampling keeps the draw uniform over the million codes.
  constexpr uint32_t kRange = 1000000;
  // 4294 * 1000000 = 4294000000. A draw of 1000042 gives "000042"; a draw of 4294000005 is thrown
  // away, since the last incomplete million would favour the low codes.
  constexpr uint32_t kLimit = (UINT32_MAX / kRange) * kRange;
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      return base::New("secure random source failed");
    if (v < kLimit) return base::Sprintf("%06d", static_cast<int>(v % kRange));
  }
}

}  // namespace qv::lanpair
