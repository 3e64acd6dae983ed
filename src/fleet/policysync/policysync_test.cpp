/*
 * Checks that devices with the same link arrive at the same id and key, and that a separate Python
 * reader opens what Seal makes. The first test needs nothing outside the process. The second runs
 * its reader part only when QV_SOURCE_DIR is set and python3 has the cryptography package.
 */
#include "fleet/policysync/policysync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "model/qvlink/qvlink.h"
#include "support/rig.h"

namespace qv::policysync {
namespace {

// The public key is percent-encoded on purpose: %2D is a hyphen, so the value that goes into the
// derivation is PUBKEY-x, the form given to the reader below.
const std::string kLink =
    "vless://"
    "11111111-2222-4333-8444-555555555555@vps.example:443?security=reality&pbk=PUBKEY%2Dx&sid=ab12&sni=www."
    "example.com";
const std::string kHy2 = "hysteria2://pw@vps.example:8443?sni=a";

TEST(PolicySync, DeriveTakesTheFirstRealityLink) {
  auto plain = Derive("  " + kLink + "\n");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->BlobID.size(), 32u);
  EXPECT_EQ(plain->Key.size(), 32u);
  // The hysteria2 link comes first and has to be passed over for the bundle to match the plain
  // link.
  auto bundle = Derive(qvlink::EncodeMulti({kHy2, kLink}));
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  EXPECT_EQ(bundle->BlobID, plain->BlobID);
  EXPECT_EQ(bundle->Key, plain->Key);
  // Only the last digit of the user id differs, and that alone must lead to another blob.
  auto other = Derive(
      "vless://"
      "11111111-2222-4333-8444-555555555556@vps.example:443?security=reality&pbk=PUBKEY%2Dx&sid=ab12&sni=www."
      "example.com");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->BlobID, plain->BlobID);
  auto hy = Derive(kHy2);
  ASSERT_FALSE(hy.ok());
  EXPECT_EQ(
      hy.error().Message(),
      "rules can only be synced through a reality server link (vless://, or a qv:// link that contains one)");
  EXPECT_FALSE(Derive("vless://nouser@h:443").ok());
}

TEST(PolicySync, SealAndTheIndependentReader) {
  auto d = *Derive(kLink);
  EXPECT_EQ(Seal(d.BlobID, "", 1, "x", false, {}, {}).error().Message(), "no key");
  auto a = Seal(d.BlobID, d.Key, 1700000000, "2023-11-14T22:13:20Z", true, {"a.example", "b.example"}, {});
  auto b = Seal(d.BlobID, d.Key, 1700000000, "2023-11-14T22:13:20Z", true, {"a.example", "b.example"}, {});
  ASSERT_TRUE(a.ok() && b.ok());
  // The arguments are equal, so the blobs can differ only by their nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->substr(0, 5), "qvps1");
  EXPECT_EQ(PolicyJSON({}), R"({"version":0,"updated_at":"","global":false,"direct":[],"proxy":[]})");

  const char* src = std::getenv("QV_SOURCE_DIR");
  if (!src || std::system("python3 -c 'import cryptography' 2>/dev/null") != 0)
    QV_RIG_UNAVAILABLE("no QV_SOURCE_DIR or no python3-cryptography");
  std::string path = ::testing::TempDir() + "/policy-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << *a;
  std::string cmd = "python3 " + std::string(src) + "/tests/fixtures/fleet_reader.py policy " + path +
                    " 11111111-2222-4333-8444-555555555555 PUBKEY-x ab12";
  // The reader gets the user id, public key and short id and prints the blob id it derives, then
  // the policy text. Comparing both covers the derivation as well as the seal.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the reader and gives its exit status, so a reader that failed is caught
  // before its output is compared.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(
      out,
      d.BlobID + "\n" +
          R"({"version":1700000000,"updated_at":"2023-11-14T22:13:20Z","global":true,"direct":["a.example","b.example"],"proxy":[]})"
          "\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qv::policysync
