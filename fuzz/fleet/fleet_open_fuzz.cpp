// A blob a store hands back, as it is and as the plaintext of a blob sealed with the right
// member key (so that the envelope, the signature check and the record decoders see it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "fleet/fleet/fleet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const std::string key(32, '\x11');
  static const std::string priv = *base::Ed25519GenerateKey();
  const std::string pub = priv.substr(32);
  std::string in(reinterpret_cast<const char*>(data), size);
  const std::string id = fleet::StatusPrefix(key) + "0123456789abcdef";
  fleet::DeviceStatus st;
  fleet::Diagnostic dg;
  (void)fleet::Open(pub, in, key);
  (void)fleet::OpenReport(id, in, &st, key);
  (void)fleet::OpenReport(id, in, &dg, key);
  const std::string nonce(12, '\x02');
  std::string mk = base::HKDFSHA256(key, "", "qv-fleet-manifest-key", 32);
  auto env = base::AESGCMSeal(mk, nonce, in, fleet::BlobID(key));
  if (env.ok()) {
    auto m = fleet::Open(pub, "qvfl1" + nonce + *env, key);
    if (m.ok()) (void)fleet::Seal(priv, key, *m);
  }
  std::string rk = base::HKDFSHA256(key, "", "qv-fleet-report-key", 32);
  auto rep = base::AESGCMSeal(rk, nonce, in, id);
  if (rep.ok()) {
    if (!fleet::OpenReport(id, "qvfr1" + nonce + *rep, &dg, key)) (void)fleet::SealReport(id, dg, key);
    if (!fleet::OpenReport(id, "qvfr1" + nonce + *rep, &st, key)) (void)fleet::SealReport(id, st, key);
  }
  (void)fleet::StripCredential(in);
  (void)fleet::MemberLinks(fleet::Server{"", "", in, in}, fleet::Credential{"u", "p"});
  return 0;
}
