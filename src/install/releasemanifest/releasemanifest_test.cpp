/*
 * Checks the order and wording of the manifest rules, and which texts count as tags. Helpers build
 * manifest JSON from parts, and signedParse signs it with the process's key, so the text gets past
 * the signature check and reaches the rule under test. The signature test calls ParseAndVerify
 * directly instead, to pair good texts with bad signatures or keys.
 */
#include "install/releasemanifest/releasemanifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.h"

namespace qv::releasemanifest {
namespace {

// A fresh signing key per test process; the manifest rules do not depend on which key.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // `n` goes in as the buffer's size and comes out as the key's length. The result is base64, the
  // form ParseAndVerify takes.
  std::string Public() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return base::Base64Encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  // The signature is returned as raw bytes, since ParseAndVerify does not decode it.
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(c, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(c);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

 private:
  // Must start null: EVP_PKEY_keygen allocates the key when it finds a null pointer.
  EVP_PKEY* key_ = nullptr;
};

// Built on first use and shared, so signing and checking use the same key pair.
const Signer& signer() {
  static Signer s;
  return s;
}

// `extra` goes in after the size, inside the asset object, and needs its own leading comma.
std::string asset(const std::string& platform, const std::string& sha = std::string(64, 'a'), int size = 10,
                  const std::string& extra = "") {
  return R"({"platform":")" + platform + R"(","name":"qv.zip","sha256":")" + sha + R"(","size":)" +
         std::to_string(size) + extra + "}";
}
// `tail` follows the assets list inside the outer object, which is where a "packages" list or an
// unknown key is added.
std::string manifest(const std::string& assets, const std::string& tail = "") {
  return R"({"version":"v0.5.23","assets":[)" + assets + "]" + tail + "}";
}

base::Result<Manifest> signedParse(const std::string& m) {
  return ParseAndVerify(m, signer().Sign(m), signer().Public());
}

TEST(ReleaseManifest, AcceptsSignedManifest) {
  // Covers several tolerated things at once: upper case digits, spaces around the version, a
  // platform differing by a leading space, and the same platform repeated under "packages".
  std::string m = R"({"version":"  v1 ","assets":[)" + asset("windows/amd64", std::string(64, 'F')) + "," +
                  asset(" windows/amd64") + R"(],"packages":[)" + asset("windows/amd64") + "]}";
  auto got = signedParse(m);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Version, "  v1 ");
  ASSERT_EQ(got->Assets.size(), 2u);
  EXPECT_EQ(got->Assets[0].Size, 10);
  EXPECT_EQ(FindAsset(*got, "windows/amd64")->Platform, "windows/amd64");
  EXPECT_EQ(FindAsset(*got, "Windows/amd64").error().Message(), "update manifest has no asset for \"Windows/amd64\"");
  // Trailing white space or a stray closing bracket pass.
  EXPECT_TRUE(signedParse(manifest(asset("windows/amd64")) + "\n \t").ok());
  EXPECT_TRUE(signedParse(manifest(asset("windows/amd64")) + "}").ok());
}

TEST(ReleaseManifest, SignatureComesFirst) {
  std::string m = manifest(asset("windows/amd64"));
  std::string sig = signer().Sign(m);
  std::string key = signer().Public();
  // One added line feed breaks the signature, although the JSON means the same.
  EXPECT_EQ(ParseAndVerify(m + "\n", sig, key).error().Message(), "invalid update manifest signature");
  // Signatures of 63 and 65 bytes, then base64 text, all give the same message as a wrong
  // signature.
  EXPECT_EQ(ParseAndVerify(m, sig.substr(0, 63), key).error().Message(), "invalid update manifest signature");
  EXPECT_EQ(ParseAndVerify(m, sig + "x", key).error().Message(), "invalid update manifest signature");
  EXPECT_EQ(ParseAndVerify(m, base::Base64Encode(sig), key).error().Message(), "invalid update manifest signature");
  // An undecodable manifest with a bad signature is refused for the signature, unread.
  EXPECT_EQ(ParseAndVerify("{{{", sig, key).error().Message(), "invalid update manifest signature");
  // The key, unlike the signature, may have white space around it.
  EXPECT_EQ(ParseAndVerify(m, sig, "  " + key + "\n").ok(), true);
  // "short" is valid base64 content but decodes to 5 bytes, not 32, so the length rule answers
  // before the signature is looked at.
  EXPECT_EQ(ParseAndVerify(m, sig, base::Base64Encode("short")).error().Message(), "invalid update public key length");
  EXPECT_EQ(ParseAndVerify(m, sig, "!!!").error().Message().rfind("decode update public key: ", 0), 0u);
}

TEST(ReleaseManifest, RulesInOrder) {
  // An empty `want` marks the case whose message ends in the hex decoder's own text; the loop then
  // checks the prefix alone. In the row with size 0 followed by digest "x", the size is reported,
  // which shows that the first entry is finished before the second is looked at.
  struct Case {
    std::string manifest, want;
  } cases[] = {
      {manifest(asset("windows/amd64", std::string(64, 'a'), 10, R"(,"extra":1)")), "decode update manifest: unknown field \"extra\""},
      {manifest(asset("windows/amd64"), R"(,"extra":1)"), "decode update manifest: unknown field \"extra\""},
      {manifest(asset("windows/amd64")) + manifest(asset("windows/amd64")), "decode update manifest: trailing JSON"},
      {R"({"version":"  ","assets":[)" + asset("windows/amd64") + "]}", "update manifest missing version"},
      {R"({"version":"v1","assets":[]})", "update manifest has no assets"},
      {R"({"version":"v1"})", "update manifest has no assets"},
      {manifest(asset("windows/amd64") + "," + asset("windows/amd64")), "update manifest has duplicate platform \"windows/amd64\""},
      {manifest(asset(" ")), "update manifest asset missing platform or name"},
      {manifest(asset("windows/amd64", std::string(63, 'a'))), "update manifest asset \"qv.zip\" has invalid SHA256"},
      {manifest(asset("windows/amd64", std::string(63, 'a') + "g")).substr(0), ""},
      {manifest(asset("windows/amd64", std::string(64, 'a'), 0)), "update manifest asset \"qv.zip\" has invalid size"},
      {manifest(asset("windows/amd64", std::string(64, 'a'), 0) + "," + asset("linux/amd64", "x")),
       "update manifest asset \"qv.zip\" has invalid size"},
      {manifest(asset("windows/amd64"), R"(,"packages":[)" + asset("linux/amd64", "x") + "]"),
       "update manifest asset \"qv.zip\" has invalid SHA256"},
  };
  for (const auto& c : cases) {
    auto got = signedParse(c.manifest);
    ASSERT_FALSE(got.ok()) << c.manifest;
    if (c.want.empty())
      EXPECT_EQ(got.error().Message().rfind("update manifest asset \"qv.zip\" has invalid SHA256: ", 0), 0u)
          << got.error().Message();
    else
      EXPECT_EQ(got.error().Message(), c.want) << c.manifest;
  }
}

TEST(ReleaseTags, ValidAndLatest) {
  // The last tag is 64 characters long, the most allowed; its counterpart in the list below has
  // 65.
  for (std::string ok : std::vector<std::string>{"v1", "v0.5.22", "v1.2.3+build.7", "v1-rc.1", "v" + std::string(63, '1')})
    EXPECT_TRUE(ValidTag(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"v", "va", "1.2.3", "V1", "v1..2", "v1/2", "v" + std::string(64, '1'), ""})
    EXPECT_FALSE(ValidTag(bad)) << bad;
  // White space around the tag is dropped, but the "v1 v2" case below shows that a space inside
  // refuses it.
  EXPECT_EQ(*ParseLatestTag("\n\n  v0.5.23 \n\n"), "v0.5.23");
  // Longer than 80 bytes on purpose, so the message must hold the first 80 followed by an
  // ellipsis.
  std::string html = "<html><head><title>404 Not Found</title></head><body>nothing here, nothing at all, really</body></html>";
  EXPECT_EQ(ParseLatestTag(html).error().Message(),
            "the download site's latest file does not name a release (\"" + html.substr(0, 80) + "…\")");
  EXPECT_EQ(ParseLatestTag("v1 v2").error().Message(),
            "the download site's latest file does not name a release (\"v1 v2\")");
}

}  // namespace
}  // namespace qv::releasemanifest
