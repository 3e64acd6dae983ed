/*
 * Builds small JSON texts and checks what Parse accepts, which message each broken rule gives, and
 * how a parsed Info judges platforms and file contents. Expected messages are compared whole, so
 * rewording one in the code breaks a test.
 */
#include "install/release/release.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/encoding.h"

namespace qv::release {
namespace {

std::string digest(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  return base::HexEncode(std::string(reinterpret_cast<char*>(sum), sizeof sum));
}

// `extra` lands after the assets object and must bring its own leading comma. An empty `assets`
// means one entry, "qv", with 64 upper case digits, so the accepted case also shows that upper
// case passes.
std::string info(const std::string& extra, const std::string& assets = "") {
  return R"({"schema_version":1,"version":"v1","platform":"windows/amd64","assets":{)" +
         (assets.empty() ? R"("qv":")" + std::string(64, 'A') + "\"" : assets) + "}" + extra + "}";
}

TEST(ReleaseInfo, ParseRules) {
  ASSERT_TRUE(Parse(info("")).ok());
  // Several texts break more than one rule: with schema 2 the digest "00" is bad too, yet the
  // schema is reported. Such rows pin the order of the checks.
  struct {
    std::string text, want;
  } cases[] = {
      {info(R"(,"x":1)"), "release metadata invalid: unknown field \"x\""},
      {R"({"schema_version":2,"version":"v1","platform":"p","assets":{"a":"00"}})", "release schema_version 2 unsupported"},
      {R"({"schema_version":1,"version":"","platform":"p","assets":{"a":"00"}})", "release version empty"},
      {R"({"schema_version":1,"version":"v","platform":"","assets":{"a":"00"}})", "release platform empty"},
      {R"({"schema_version":1,"version":"v","platform":"p","assets":{}})", "release assets empty"},
      {info("", R"("":")" + std::string(64, 'a') + "\""), "release asset name empty"},
      {info("", R"("qv":")" + std::string(62, 'a') + "\""), "release asset \"qv\" digest invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).error().Message(), c.want) << c.text;
}

TEST(ReleaseInfo, PlatformAndAssets) {
  auto i = Parse(info("", R"("qv":")" + digest("program") + "\""));
  ASSERT_TRUE(i.ok());
  // Errors convert to true, so EXPECT_FALSE means a match and the EXPECT_TRUE below means a
  // refusal.
  EXPECT_FALSE(i->MatchesPlatform("windows", "amd64"));
  EXPECT_EQ(i->MatchesPlatform("windows", "arm64").Message(),
            "release platform \"windows/amd64\" does not match \"windows/arm64\"");
  EXPECT_TRUE(i->MatchesPlatform("Windows", "amd64"));
  EXPECT_FALSE(i->VerifyAsset("qv", "program"));
  EXPECT_EQ(i->VerifyAsset("qv", "programm").Message(), "release asset \"qv\" digest mismatch");
  EXPECT_EQ(i->VerifyAsset("other", "x").Message(), "release has no asset \"other\"");
}

}  // namespace
}  // namespace qv::release
