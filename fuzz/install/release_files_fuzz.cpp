// What a release site and the update state hand the program: latest.txt, manifests (signed here,
// so that the decoder past the signature is reached), packages, auto-update.json and
// release.json. The first byte picks the reader; none may crash, and what each accepts must
// hold its own rules.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "install/autoupdate/autoupdate.h"
#include "install/release/release.h"
#include "install/releasemanifest/releasemanifest.h"
#include "install/update/update.h"

namespace {

// An Ed25519 pair made at run time, with the public half kept as base64 of its raw bytes, the form
// handed to ParseAndVerify.
struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string pub;
  Key() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    // pkey is null until here, which makes OpenSSL allocate the key itself.
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    pub = qv::base::Base64Encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  std::string Sign(const std::string& m) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the type stays null and the whole message is signed in
    // one EVP_DigestSign call.
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    // Goes in as the buffer's size and comes back as the signature's length.
    size_t n = sizeof sig;
    EVP_DigestSign(c, sig, &n, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    EVP_MD_CTX_free(c);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both data[0] and size - 1 below need at least one byte.
  if (size == 0) return 0;
  namespace rm = qv::releasemanifest;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 7 picks case 2, for example. A sixth reader would need the modulus raised as
  // well as a case.
  switch (data[0] % 5) {
    case 0: {
      auto tag = rm::ParseLatestTag(in);
      if (tag.ok() && !rm::ValidTag(*tag)) std::abort();
      break;
    }
    case 1: {
      static const Key key;
      auto m = rm::ParseAndVerify(in, key.Sign(in), key.pub);
      if (m.ok()) {
        // find_first_not_of gives npos for an empty version and for one of blanks alone, so both
        // abort.
        if (m->Assets.empty() || m->Version.find_first_not_of(" \t\r\n") == std::string::npos) std::abort();
        for (const auto& a : m->Assets)
          if (a.SHA256.size() != 64 || a.Size <= 0) std::abort();
        (void)rm::FindAsset(*m, "windows/amd64");
      }
      // The signature covers the exact bytes, so even one trailing space, which JSON would ignore,
      // must get the manifest refused.
      if (rm::ParseAndVerify(in + " ", key.Sign(in), key.pub).ok()) std::abort();
      break;
    }
    case 2:
      (void)qv::update::ExtractQvExeFromZip(in);
      (void)qv::update::ExtractQvFromTarGz(in);
      break;
    case 3: {
      static const std::string path = "/tmp/qv-fuzz-auto-update-" + std::to_string(::getpid()) + ".json";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << in;
      auto s = qv::autoupdate::Load(path);
      if (s.ok()) {
        // Save returns an error value, true on failure. A state that loaded must save and then
        // load back equal.
        if (qv::autoupdate::Save(path, *s)) std::abort();
        auto again = qv::autoupdate::Load(path);
        if (!again.ok() || !(*again == *s)) std::abort();
      }
      ::unlink(path.c_str());
      break;
    }
    case 4: {
      auto info = qv::release::Parse(in);
      // Refused input is fine; accepted input must have schema version 1, a version and at least
      // one asset.
      if (info.ok() && (info->SchemaVersion != 1 || info->Version.empty() || info->Assets.empty())) std::abort();
      break;
    }
  }
  return 0;
}
