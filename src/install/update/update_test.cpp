/*
 * Tests the updater's transfer code at two levels: the clocks, limits, digests and archive readers
 * on values made in memory, then whole downloads from a local HTTPS site. The first group moves a
 * hand-driven clock, so a minute of silence costs no waiting; the site tests run in real time with
 * shortened bounds. The site tests share one server, its published files, and the environment
 * variables that tell the client where the site is and which authority to accept. What one test
 * writes there stays for the next, so a test that depends on a file or an address has to put it in
 * place itself. Errors are compared by text, which makes the user-facing wording part of what is
 * held here.
 */
#include "install/update/update.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "support/release_site.h"
#include "support/run_program.h"

namespace qv::update {
namespace {

using testing::MakeTarGz;
using testing::MakeZip;
using testing::ReleaseSite;

// A clock that stands still until a test adds to t. It starts at the clock's epoch, which is fine
// because the code under test works with differences between readings.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    // The lambda holds this rather than a copy of t, so a reporter or watch built earlier sees
    // later changes to t. The FakeClock must therefore outlive whatever was given its function,
    // and must not be moved meanwhile.
    return [this] { return t; };
  }
};

// Sets the bytes alone and leaves the other fields at their defaults; tests that want a wrong size
// or digest in the manifest name those fields themselves.
testing::ReleaseAsset asset(const std::string& bytes) {
  testing::ReleaseAsset a;
  a.Bytes = bytes;
  return a;
}

// Writes amounts without rounding, so the expected progress lines show the exact byte counts.
std::string human(int64_t n) { return std::to_string(n) + " B"; }

// The clock does not move in the first half, so lines come from the MiB rule alone: every fourth
// 256 KiB read completes a MiB, which gives ten lines, and Finish adds the eleventh. The second
// Finish must add nothing.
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
  // A total of -1 stands for an unknown length, so the lines carry no total and no percentage.
  // Thirty bytes are far below a MiB, which leaves the ten-second rule as the one that can fire:
  // nothing at 0 s and 9 s, one line at 10 s, and one more from Finish although no byte came in
  // between.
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
  // An arrival of zero bytes still resets the silence clock. Without the reset the next check
  // would see 109 s since the start and report a stall.
  w.Fed();
  clock.t += 59s;
  EXPECT_FALSE(w.Stalled());
  // Exactly 60 s after the last arrival already counts as stalled; the bound is inclusive.
  clock.t += 1s;
  EXPECT_TRUE(w.Stalled());
}

// A trickle is no progress: a whole idle window with less than 1 KiB ends the read; the window
// starts again after each one that brought enough.
TEST(Stall, TooLittleForAWholeIdleWindowIsSlow) {
  FakeClock clock;
  StallWatch w(60s, clock.Fn(), 30s);
  // Each step first lets the time pass and then delivers its bytes, so they fall at the end of the
  // wait. The two windows carry 1000 + 100 = 1100 bytes, enough, and 1023 bytes, one short of
  // kIdleProgressBytes.
  struct Step {
    base::Duration after;
    int64_t bytes;
    bool slow;
  } steps[] = {
      {10s, 1000, false},  // within the first window
      {20s, 100, false},   // 1100 bytes in 30 s: the next window starts
      {29s, 1023, false},
      {1s, 0, true},       // 1023 bytes in a whole window
  };
  for (const auto& s : steps) {
    clock.t += s.after;
    // A step without bytes must not call Fed, since even an empty arrival would count against
    // silence.
    if (s.bytes) w.Fed(s.bytes);
    // Slow also closes a full window and opens the next, so it is asked once per step and in
    // order; an extra call could shift the windows the later steps rely on.
    EXPECT_EQ(w.Slow(), s.slow) << base::FormatDuration(s.after) << " " << s.bytes;
  }
  // The last bytes came one second ago, so the same watch is slow without being stalled: the two
  // verdicts are independent.
  EXPECT_FALSE(w.Stalled());
  // The window begins with the body, not with the request.
  StallWatch late(60s, clock.Fn(), 30s);
  // At 31 s after construction a full 30 s window would have passed with nothing in it, but
  // Restart at 29 s leaves only 2 s on the new one. The further 28 s fill it to exactly 30 s,
  // still empty, and that is slow.
  clock.t += 29s;
  late.Restart();
  clock.t += 2s;
  EXPECT_FALSE(late.Slow());
  clock.t += 28s;
  EXPECT_TRUE(late.Slow());
}

// The environment can only shorten the bounds of the clients.
TEST(Bounds, TheEnvironmentOnlyShortens) {
  // Blank, longer, negative and unreadable values leave the defaults alone. The 4 s total cuts
  // both clients, from 30 min and from 15 s, while 2 h cuts neither.
  struct {
    const char *idle, *total;
    base::Duration wantIdle, wantTotal, wantCheckTotal;
  } cases[] = {
      {"", "", 60s, 30min, 15s},
      {"5s", "4s", 5s, 4s, 4s},
      {"2h", "2h", 60s, 30min, 15s},
      {"-1s", "bad", 60s, 30min, 15s},
  };
  // The clients are built anew in each round because the variables are read when a client is made.
  // They belong to the whole process and are unset after the loop, since the site tests build the
  // same clients.
  for (const auto& c : cases) {
    ::setenv("QV_UPDATE_IDLE_LIMIT", c.idle, 1);
    ::setenv("QV_UPDATE_TOTAL_LIMIT", c.total, 1);
    EXPECT_EQ(DownloadClient().Idle, c.wantIdle) << c.idle;
    // The idle variable does not touch Stall, so a 5 s idle limit still leaves 60 s of complete
    // silence.
    EXPECT_EQ(DownloadClient().Stall, 60s) << c.idle;
    EXPECT_EQ(DownloadClient().Whole, c.wantTotal) << c.total;
    EXPECT_EQ(CheckClient().Whole, c.wantCheckTotal) << c.total;
  }
  ::unsetenv("QV_UPDATE_IDLE_LIMIT");
  ::unsetenv("QV_UPDATE_TOTAL_LIMIT");
}

// The expected digest is trimmed and compared without regard to letter case. One that is blank
// after trimming is refused as missing, before any comparison, so a manifest without a digest
// cannot let a package through.
TEST(Checksum, CaseAndBlank) {
  std::string sum = testing::Sha256Hex("abc");
  EXPECT_FALSE(VerifyChecksum("abc", " " + base::ToUpper(sum) + "\n"));
  EXPECT_EQ(VerifyChecksum("abc", "  ").Message(), "there is no checksum, so this refuses to install an unverified download");
  EXPECT_EQ(VerifyChecksum("abd", sum).Message(),
            "the checksum does not match: expected " + sum + ", got " + testing::Sha256Hex("abd"));
}

// Entries are matched by their last path part. For the zip, letter case does not matter, the
// folder entry qv.exe/ is passed over and qv.exe.txt is no match; for the tar, case does matter,
// so bin/QV is not found. The a/qv entry that points at ../b/qv does not yield its own text: the
// result is the content of b/qv.
TEST(Extract, ZipAndTarGz) {
  EXPECT_EQ(*ExtractQvExeFromZip(MakeZip({{"qv.exe/", ""}, {"bin/QV.EXE", "new"}, {"qv.exe.txt", "x"}})), "new");
  EXPECT_EQ(ExtractQvExeFromZip(MakeZip({{"bin/qv", "x"}})).error().Message(), "no qv.exe was found inside the package");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(ExtractQvExeFromZip("not a zip").error().Message().rfind("reading the zip: ", 0), 0u);
  EXPECT_EQ(*ExtractQvFromTarGz(MakeTarGz({{"a/qv", "->../b/qv"}, {"b/qv", "linux"}})), "linux");
  EXPECT_EQ(ExtractQvFromTarGz(MakeTarGz({{"bin/QV", "x"}})).error().Message(),
            "no qv binary was found inside the package");
  EXPECT_EQ(ExtractQvFromTarGz("plain").error().Message().rfind("decompressing gzip: ", 0), 0u);
  EXPECT_EQ(*ExtractQvFromReleaseAsset(MakeZip({{"qv.exe", "w"}}), "windows"), "w");
}

// Going from v0.5.22 to v0.5.1 counts as an update, so a release can be rolled back by publishing
// an older tag. An empty latest version is the exception: it differs from v1 but offers nothing to
// install.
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
    // One server is started for the whole suite. SSL_CERT_FILE is set once it runs, so that
    // clients in this process accept the certificate issued by the test authority.
    site_ = new ReleaseSite();
    ASSERT_TRUE(site_->Start()) << site_->ServerLog();
    ::setenv("SSL_CERT_FILE", site_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // Points later requests at the site until the next call. A prefix such as "__status/404" becomes
  // part of the address and makes the server answer in that special way, so a test must call this
  // again without one to get ordinary answers back.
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
  // Steps and progress lines go through separate functions, so the exact text in out is not
  // disturbed by however many progress lines the transfer produces.
  Progress progress{[&](const std::string& l) { lines.push_back(l); }, human};
  testing::TempRoot staging;
  auto bin = FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m, "v0.5.23",
                                [&](const std::string& s) { out += s; }, progress, staging.path);
  ASSERT_TRUE(bin.ok()) << bin.error().Message();
  EXPECT_EQ(*bin, "the next qv");
  EXPECT_EQ(out, "⏳ Downloading qv-windows-amd64.zip…\n✅ SHA256 verified\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("(100%)"), std::string::npos);
  // A default-made directory iterator is the end position, so equality means the folder is empty.
  EXPECT_EQ(std::filesystem::directory_iterator(staging.path), std::filesystem::directory_iterator())
      << "the staged package was left behind";

  // Wrong size or digest in the manifest: refused, the size first.
  site_->Publish("v0.5.24", "v0.5.24", {{.Bytes = pkg, .SHA256 = std::string(64, '0'), .Size = 3}}, false);
  // The manifest is accepted although its size and digest are wrong: the signature vouches for the
  // text, and the package is held against that text only when it is fetched.
  auto m2 = VerifiedReleaseManifest(base::Context::Background(), DownloadClient(), "v0.5.24");
  ASSERT_TRUE(m2.ok());
  auto quiet = [](const std::string&) {};
  // The transfer stops at the first byte past the declared 3, hence "got 4" for a package that is
  // longer than that. The empty Progress holds empty functions, which throw if called, so the
  // fetch has to leave them alone.
  EXPECT_EQ(FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m2, "v0.5.24", quiet, {}, staging.path)
                .error()
                .Message(),
            "the downloaded size does not match: expected 3, got 4");
  site_->Publish("v0.5.25", "v0.5.25", {{.Bytes = pkg, .SHA256 = std::string(64, '0'), .Size = -1}}, false);
  auto m3 = VerifiedReleaseManifest(base::Context::Background(), DownloadClient(), "v0.5.25");
  // Getting as far as the checksum message shows that the size check passed. Only the prefix is
  // compared, as the two digests follow it.
  EXPECT_EQ(FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m3, "v0.5.25", quiet, {}, staging.path)
                .error()
                .Message()
                .rfind("verification failed (aborted; nothing was replaced): the checksum does not match: ", 0),
            0u);
  EXPECT_EQ(std::filesystem::directory_iterator(staging.path), std::filesystem::directory_iterator());
}

// The package streams into its file: the process holds none of it, the transfer stops one byte
// past the declared size however much the site sends, and a size no disk has is refused first.
TEST_F(SiteTest, PackagesStreamToAFileAndStopAtTheirSize) {
  testing::TempRoot staging;
  // 96 MiB is 100663296 bytes, the number in the expected messages; a transfer cut one byte later
  // reports 100663297.
  const int64_t size = 96 << 20;
  // The first case sends more than it declares, the second exactly as much but with the wrong
  // digest, and the third declares 9 TiB, 9895604649984 bytes. The 64-bit 9 is needed there
  // because shifting an int by 40 is undefined.
  struct Case {
    const char* how;
    int64_t declared;
    std::string want;
  } cases[] = {
      {"zeros -1 -1", size, "the downloaded size does not match: expected 100663296, got 100663297"},
      {"zeros 100663296", size, "verification failed (aborted; nothing was replaced): the checksum does not match: "},
      {"zeros -1 -1", int64_t{9} << 40, "there is no room for the package: it is 9895604649984 bytes and "},
  };
  auto quiet = [](const std::string&) {};
  for (const auto& c : cases) {
    site_->Publish("v0.5.26", "v0.5.26", {{.Bytes = "x", .SHA256 = std::string(64, '0'), .Size = c.declared}}, false);
    // This file beside the package tells the site what to send in place of the stored "x", so a
    // huge body needs no huge file on the server.
    site_->WriteFile("releases/v0.5.26/qv-windows-amd64.zip.how", c.how);
    auto m = VerifiedReleaseManifest(base::Context::Background(), DownloadClient(), "v0.5.26");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // ru_maxrss is a high-water mark that does not fall when memory is freed, so the difference is
    // what the fetch added to the peak. The allowance of 32 << 10 KiB is 32 MiB, a third of the 96
    // MiB body; holding the package in memory would exceed it.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto bin = FetchReleaseBinary(base::Context::Background(), DownloadClient(), *m, "v0.5.26", quiet, {},
                                  staging.path);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(bin.ok()) << c.how;
    EXPECT_EQ(bin.error().Message().rfind(c.want, 0), 0u) << c.how << ": " << bin.error().Message();
    // Peak resident memory (KiB) grew by far less than the package. Under AddressSanitizer freed
    // buffers wait in its quarantine, so there the figure says nothing about the download.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 << 10) << c.how;
#endif
    EXPECT_EQ(std::filesystem::directory_iterator(staging.path), std::filesystem::directory_iterator()) << c.how;
  }
}

TEST_F(SiteTest, SiteFailures) {
  site_->Publish("v0.5.23", "v0.5.23", {asset("pkg")});
  auto ctx = base::Context::Background();
  Base("__status/404");
  EXPECT_EQ(LatestReleaseTag(ctx, CheckClient()).error().Message(),
            "looking up the latest version returned 404 (has a release been published yet?)");
  // A page served with status 200, as a captive portal would do, must not be taken for a tag. The
  // error quotes the start of what arrived.
  Base("__status/200");
  EXPECT_EQ(LatestReleaseTag(ctx, CheckClient()).error().Message().rfind(
                "the download site's latest file does not name a release (\"<html>", 0),
            0u);
  // Only the first 256 bytes of latest.txt count.
  site_->WriteFile("releases/latest.txt", std::string(255, ' ') + "v0.5.23\n");
  Base();
  EXPECT_EQ(LatestReleaseTag(ctx, CheckClient()).error().Message(),
            "the download site's latest file does not name a release (\"v\")");
  // Puts a readable file back after the padded one; its line end has to be trimmed for the tag to
  // come out as v0.5.23.
  site_->WriteFile("releases/latest.txt", "v0.5.23\n");
  Base("__nolength");
  EXPECT_EQ(*LatestReleaseTag(ctx, CheckClient()), "v0.5.23");

  Base();
  // The replacement is well-formed JSON with the right version, but the signature file beside it
  // still belongs to the published text. The signature is thus the one thing that can refuse it.
  site_->WriteFile("releases/v0.5.23/qv-update.json", "{\"version\":\"v0.5.23\",\"assets\":[]}\n\n");
  EXPECT_EQ(VerifiedReleaseManifest(ctx, CheckClient(), "v0.5.23").error().Message(),
            "verify update manifest: invalid update manifest signature");
  // The filler alone is as long as kManifestLimit, 1048576 bytes, so with its surroundings the
  // text runs past the limit. What is read is a cut-off beginning, which cannot match a signature
  // over the whole text.
  std::string tooLong = "{\"version\":\"v0.5.23\",\"x\":\"" + std::string(kManifestLimit, 'x') + "\"}";
  site_->PublishManifestText("v0.5.23", tooLong);
  EXPECT_EQ(VerifiedReleaseManifest(ctx, CheckClient(), "v0.5.23").error().Message(),
            "verify update manifest: invalid update manifest signature");
  site_->WriteFile("releases/v0.5.23/qv-update.json.sig", std::string(1000, 'x'));
  // No manifest was published for v0.5.30, so this fails while downloading, before any signature
  // is looked at. The port differs from run to run, which is why the comparison ends at the host.
  EXPECT_EQ(VerifiedReleaseManifest(ctx, CheckClient(), "v0.5.30").error().Message().rfind(
                "download update manifest: downloading https://127.0.0.1:", 0),
            0u);
}

TEST_F(SiteTest, SilentServerStalls) {
  site_->WriteFile("releases/file", "abc");
  Client c = DownloadClient();
  // Two seconds keep the silent case short. The second request takes longer than that for its
  // three bytes, yet succeeds, because the stall time is measured from the last arrival and not
  // from the start.
  c.Stall = 2s;
  auto ctx = base::Context::Background();
  EXPECT_EQ(DownloadBytesReporting(ctx, c, site_->Base("__silent") + "/file", nullptr).error().Message(), kStalled);
  // A byte a second is slow, not silent.
  EXPECT_EQ(*DownloadBytesReporting(ctx, c, site_->Base("__trickle/1") + "/file", nullptr), "abc");
}

// A trickle that never goes silent ends after the idle window; a steady transfer that goes on
// too long ends at the whole bound.
TEST_F(SiteTest, TrickleAndTotalBounds) {
  // At one byte per half second about six bytes arrive in the 3 s idle window, far below 1 KiB,
  // while no gap comes near the 60 s stall time. At a millisecond per byte the 4096 bytes need
  // over 4 s, so the 2 s whole bound ends the second transfer.
  site_->WriteFile("releases/file", std::string(4096, 'x'));
  auto ctx = base::Context::Background();
  Client slow = DownloadClient();
  slow.Idle = 3s;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadBytesReporting(ctx, slow, site_->Base("__trickle/0.5") + "/file", nullptr).error().Message(),
            "download stalled: less than 1 KiB arrived in 3s — check the network and try again");
  Client whole = DownloadClient();
  whole.Whole = 2s;
  testing::TempRoot dir;
  EXPECT_EQ(DownloadToFile(ctx, whole, site_->Base("__trickle/0.001") + "/file", dir.path + "/f", nullptr, 0)
                .error()
                .Message(),
            "download timed out after 2s — check the network and try again");
  // Some bytes had already been written when the time ran out; the partial file must go, or the
  // next attempt would be refused for the existing name.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/f"));
  // Both transfers together must end within a minute, so neither can have waited for the default
  // 60 s stall or idle bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

}  // namespace
}  // namespace qv::update
