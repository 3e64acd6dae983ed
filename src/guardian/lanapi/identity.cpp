/*
 * Turns one EC private key into everything the router shows of itself: its public key, the id
 * hashed from that, and a self-signed certificate naming the id. LoadOrCreateRouterIdentity reads
 * the key from a PEM file or generates and stores one, and NewRouterIdentity takes the key as DER;
 * both end in FromKey, so the same key gives the same id. Only the key is stored, and the
 * certificate is made again on each call.
 */
#include "guardian/lanapi/identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "model/secdir/secdir.h"

namespace qv::lanapi {
namespace {

// Written by PEMEncode and demanded again on reading, so a file whose block has another label,
// such as PRIVATE KEY, is refused.
constexpr const char* kPEMType = "EC PRIVATE KEY";

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

base::Error OpenSSLError(std::string_view what) {
  return base::New(std::string(what) + " failed");
}

// Starting from a null pointer makes OpenSSL allocate the buffer, which is copied and must then be
// freed here. An empty string means the encoding failed, and callers test for that.
std::string ToDER(int (*enc)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = enc(k, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string PEMEncode(std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = std::string("-----BEGIN ") + kPEMType + "-----\n";
  // PEM lines hold 64 characters: 121 bytes of DER become 164 base64 characters, so lines of 64,
  // 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += std::string("-----END ") + kPEMType + "-----\n";
  return out;
}

base::Result<std::string> MakeCertificate(EVP_PKEY* key, const std::string& routerID) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return OpenSSLError("create certificate");
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
  X509_set_version(x.get(), 2);
  auto now = std::chrono::system_clock::now();
  uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  // The clock in nanoseconds serves as serial number, so certificates made at different starts
  // from the same key do not share one.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), nanos);
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += 10;  // ten calendar years
  // timegm normalises a date that does not exist: 29 February 2028 plus ten years becomes 1 March
  // 2038.
  std::time_t until = timegm(&tm);
  // Starting an hour in the past lets a client whose clock runs a little behind accept a fresh
  // certificate.
  ASN1_TIME_set(X509_getm_notBefore(x.get()), t - 3600);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), until);
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn = "qv router " + routerID;
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    if (!ext) return OpenSSLError("certificate extension");
    // X509_add_ext stores a copy, so our extension is still ours to free; -1 appends it at the
    // end.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return OpenSSLError("sign certificate");
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return OpenSSLError("encode certificate");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The order matters: the id is the hash of the encoded public key, and the certificate carries the
// id in its common name.
base::Result<RouterIdentity> FromKey(EVP_PKEY* key) {
  RouterIdentity id;
  id.SPKIDER = ToDER(i2d_PUBKEY, key);
  id.KeyDER = ToDER(i2d_PrivateKey, key);
  if (id.SPKIDER.empty() || id.KeyDER.empty()) return OpenSSLError("encode router key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.SPKIDER.data()), id.SPKIDER.size(), digest);
  id.RouterID = RouterIDFromSPKIHash(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  auto cert = MakeCertificate(key, id.RouterID);
  if (!cert.ok()) return cert.error();
  id.CertDER = std::move(*cert);
  return id;
}

}  // namespace

base::AtomicWriteOptions AdminOnlyWrite() {
  return {.Mode = 0600,
          .BeforeWrite = [](const std::string& tmp) { return secdir::RestrictToAdministrators(tmp); }};
}

std::string RouterIDFromSPKIHash(std::string_view digest) {
  // Ten bytes are 80 bits, exactly 16 base32 characters of 5 bits, so there is no padding to
  // strip.
  return base::ToLower(base::Base32RawEncode(digest.substr(0, 10)));
}

base::Result<RouterIdentity> NewRouterIdentity(std::string_view sec1DER) {
  const auto* p = reinterpret_cast<const unsigned char*>(sec1DER.data());
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(sec1DER.size())));
  if (!key) return base::New("x509: failed to parse EC private key");
  return FromKey(key.get());
}

base::Result<RouterIdentity> LoadOrCreateRouterIdentity(const std::string& path) {
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  // Only a missing file leads to a new key. Any other read error is returned, because writing a
  // new key then would replace the identity that paired phones know.
  if (!data.ok() && base::Is(data.error(), base::ErrNotExist)) {
    PKey key(EVP_EC_gen("P-256"));
    if (!key) return base::Errorf("write router identity: %w", OpenSSLError("generate P-256 key"));
    std::string der = ToDER(i2d_PrivateKey, key.get());
    if (der.empty()) return base::Errorf("write router identity: %w", OpenSSLError("encode router key"));
    // The key is stored before the identity is returned, so a failed write yields an error and not
    // an id that would be gone at the next start.
    if (auto err = base::WriteFileAtomic(path, PEMEncode(der), AdminOnlyWrite()))
      return base::Errorf("write router identity: %w", err);
    return FromKey(key.get());
  }
  if (!data.ok()) return base::Errorf("read router identity: %w", data.error());

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long len = 0;
  bool found = bio && PEM_read_bio(bio.get(), &name, &header, &body, &len) == 1;
  bool isKey = found && std::string_view(name) == kPEMType;
  // The body is copied before its buffer is freed. When nothing was found the three pointers are
  // still null, which OPENSSL_free accepts.
  std::string der = isKey ? std::string(reinterpret_cast<char*>(body), static_cast<size_t>(len)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(body);
  if (!isKey) return base::Errorf("router identity %s is not an EC private key", path);
  auto id = NewRouterIdentity(der);
  if (!id.ok()) return base::Errorf("parse router identity: %w", id.error());
  return id;
}

}  // namespace qv::lanapi
