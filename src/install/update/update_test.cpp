#include "install/update/update.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/strings.h"
#include "support/release_site.h"

namespace qv::update {
namespace {

using testing::MakeTarGz;
using testing::MakeZip;
using testing::ReleaseSite;

struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

testing::ReleaseAsset asset(const std::string& bytes) {
  testing::ReleaseAsset a;
  a.Bytes = bytes;
  return a;
}

std::string human(int64_t n) { return std::to_string(n) + " B"; }

TEST(Progress, StepsAndFinalLine) {
  FakeClock clock;
  std::vector<std::string> lines;
  ProgressReporter p(10 << 20, [&](const std::string& l) { lines.push_back(l); }, clock.Fn(), human);
  for (int i = 0; i < 40; i++) p.Add(256 << 10);  // 10 MiB in quarter-MiB reads
  p.Finish();
  p.Finish();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "⏳ downloaded 1048576 B of 10485760 B (10%)");
  EXPECT_EQ(lines.back(), "⏳ downloaded 10485760 B of 10485760 B (100%)");

  lines.clear();
  ProgressReporter slow(-1, [&](const std::string& l) { lines.push_back(l); }, clock.Fn(), human);
  slow.Add(10);
  clock.t += 9s;
  slow.Add(10);
  clock.t += 1s;
  slow.Add(10);  // ten seconds since the last line
  slow.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"⏳ downloaded 30 B", "⏳ downloaded 30 B"}));
}

TEST(Stall, SilenceForTheWholeStallTime) {
  FakeClock clock;
  StallWatch w(60s, clock.Fn());
  clock.t += 50s;
  EXPECT_FALSE(w.Stalled());
  w.Fed();
  clock.t += 59s;
  EXPECT_FALSE(w.Stalled());
  clock.t += 1s;
  EXPECT_TRUE(w.Stalled());
}

TEST(Checksum, CaseAndBlank) {
  std::string sum = testing::Sha256Hex("abc");
  EXPECT_FALSE(VerifyChecksum("abc", " " + base::ToUpper(sum) + "\n"));
  EXPECT_EQ(VerifyChecksum("abc", "  ").Message(), "there is no checksum, so this refuses to install an unverified download");
  EXPECT_EQ(VerifyChecksum("abd", sum).Message(),
            "the checksum does not match: expected " + sum + ", got " + testing::Sha256Hex("abd"));
}

TEST(Extract, ZipAndTarGz) {
  EXPECT_EQ(*ExtractQvExeFromZip(MakeZip({{"qv.exe/", ""}, {"bin/QV.EXE", "new"}, {"qv.exe.txt", "x"}})), "new");
  EXPECT_EQ(ExtractQvExeFromZip(MakeZip({{"bin/qv", "x"}})).error().Message(), "no qv.exe was found inside the package");
  EXPECT_EQ(ExtractQvExeFromZip("not a zip").error().Message().rfind("reading the zip: ", 0), 0u);
  EXPECT_EQ(*ExtractQvFromTarGz(MakeTarGz({{"a/qv", "->../b/qv"}, {"b/qv", "linux"}})), "linux");
  EXPECT_EQ(ExtractQvFromTarGz(MakeTarGz({{"bin/QV", "x"}})).error().Message(),
            "no qv binary was found inside the package");
  EXPECT_EQ(ExtractQvFromTarGz("plain").error().Message().rfind("decompressing gzip: ", 0), 0u);
  EXPECT_EQ(*ExtractQvFromReleaseAsset(MakeZip({{"qv.exe", "w"}}), "windows"), "w");
}

TEST(Availability, AnyDifferenceCounts) {
  struct {
    const char *current, *latest;
    bool want;
  } cases[] = {{"v0.5.22", "v0.5.22", false}, {"v0.5.22", "v0.5.23", true}, {"v0.5.22", "v0.5.1", true},
               {"dev", "v0.5.22", true},      {"unknown", "v0.5.22", true}, {"", "v1", true},
               {"v1", "", false}};
  for (const auto& c : cases) EXPECT_EQ(NewerAvailable(c.current, c.latest), c.want) << c.current << " " << c.latest;
}

// Over a real HTTPS site with the test authority and the test release key.
class SiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new ReleaseSite();
    ASSERT_TRUE(site_->Start()) << site_->ServerLog();
    ::setenv("SSL_CERT_FILE", site_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void Base(const std::string& prefix = "") { ::setenv("QV_TEST_RELEASE_BASE", site_->Base(prefix).c_str(), 1); }
  static ReleaseSite* site_;
};
ReleaseSite* SiteTest::site_ = nullptr;

TEST_F(SiteTest, CheckAndFetch) {
  std::string pkg = MakeZip({{"qv/qv.exe", "the next qv"}});
  site_->Publish("v0.5.23", "v0.5.23", {asset(pkg)});
  Base();
  auto a = CheckLatestReleaseAvailability(base::Context::Background());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Current, "v0.5.22");
  EXPECT_EQ(a->Latest, "v0.5.23");
  EXPECT_TRUE(a->Available && a->Verified);
  EXPECT_NE(site_->ServerLog().find("qv-update/v0.5.22"), std::string::npos);

  auto m = VerifiedReleaseManifest(base::Context::Background(), DownloadClient(), "v0.5.23");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::string out;
  std::vector<std::string> lines;
  Progress progress{[&](const std::string& l) { lines.push_back(l); }, human};
  auto bin = FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m, "v0.5.23",
                                [&](const std::string& s) { out += s; }, progress);
  ASSERT_TRUE(bin.ok()) << bin.error().Message();
  EXPECT_EQ(*bin, "the next qv");
  EXPECT_EQ(out, "⏳ Downloading qv-windows-amd64.zip…\n✅ SHA256 verified\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("(100%)"), std::string::npos);

  // Wrong size or digest in the manifest: refused, the size first.
  site_->Publish("v0.5.24", "v0.5.24", {{.Bytes = pkg, .SHA256 = std::string(64, '0'), .Size = 3}}, false);
  auto m2 = VerifiedReleaseManifest(base::Context::Background(), DownloadClient(), "v0.5.24");
  ASSERT_TRUE(m2.ok());
  auto quiet = [](const std::string&) {};
  EXPECT_EQ(FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m2, "v0.5.24", quiet, {})
                .error()
                .Message(),
            "the downloaded size does not match: expected 3, got 4");
  site_->Publish("v0.5.25", "v0.5.25", {{.Bytes = pkg, .SHA256 = std::string(64, '0'), .Size = -1}}, false);
  auto m3 = VerifiedReleaseManifest(base::Context::Background(), DownloadClient(), "v0.5.25");
  EXPECT_EQ(FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m3, "v0.5.25", quiet, {})
                .error()
                .Message()
                .rfind("verification failed (aborted; nothing was replaced): the checksum does not match: ", 0),
            0u);
}

TEST_F(SiteTest, SiteFailures) {
  site_->Publish("v0.5.23", "v0.5.23", {asset("pkg")});
  auto ctx = base::Context::Background();
  Base("__status/404");
  EXPECT_EQ(LatestReleaseTag(ctx, CheckClient()).error().Message(),
            "looking up the latest version returned 404 (has a release been published yet?)");
  Base("__status/200");
  EXPECT_EQ(LatestReleaseTag(ctx, CheckClient()).error().Message().rfind(
                "the download site's latest file does not name a release (\"<html>", 0),
            0u);
  // Only the first 256 bytes of latest.txt count.
  site_->WriteFile("releases/latest.txt", std::string(255, ' ') + "v0.5.23\n");
  Base();
  EXPECT_EQ(LatestReleaseTag(ctx, CheckClient()).error().Message(),
            "the download site's latest file does not name a release (\"v\")");
  site_->WriteFile("releases/latest.txt", "v0.5.23\n");
  Base("__nolength");
  EXPECT_EQ(*LatestReleaseTag(ctx, CheckClient()), "v0.5.23");

  Base();
  site_->WriteFile("releases/v0.5.23/qv-update.json", "{\"version\":\"v0.5.23\",\"assets\":[]}\n\n");
  EXPECT_EQ(VerifiedReleaseManifest(ctx, CheckClient(), "v0.5.23").error().Message(),
            "verify update manifest: invalid update manifest signature");
  std::string tooLong = "{\"version\":\"v0.5.23\",\"x\":\"" + std::string(kManifestLimit, 'x') + "\"}";
  site_->PublishManifestText("v0.5.23", tooLong);
  EXPECT_EQ(VerifiedReleaseManifest(ctx, CheckClient(), "v0.5.23").error().Message(),
            "verify update manifest: invalid update manifest signature");
  site_->WriteFile("releases/v0.5.23/qv-update.json.sig", std::string(1000, 'x'));
  EXPECT_EQ(VerifiedReleaseManifest(ctx, CheckClient(), "v0.5.30").error().Message().rfind(
                "download update manifest: downloading https://127.0.0.1:", 0),
            0u);
}

TEST_F(SiteTest, SilentServerStalls) {
  site_->WriteFile("releases/file", "abc");
  Client c = DownloadClient();
  c.Stall = 2s;
  auto ctx = base::Context::Background();
  EXPECT_EQ(DownloadBytesReporting(ctx, c, site_->Base("__silent") + "/file", nullptr).error().Message(), kStalled);
  // A byte a second is slow, not silent.
  EXPECT_EQ(*DownloadBytesReporting(ctx, c, site_->Base("__trickle/1") + "/file", nullptr), "abc");
}

}  // namespace
}  // namespace qv::update
