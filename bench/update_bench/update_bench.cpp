// One run: a 64 MiB package over loopback HTTPS through the update client, its throughput and
// peak resident memory beside curl -o; then the peak memory while a manifest that never ends is
// read (the read stops at its bound). Run from the build tree with QV_SOURCE_DIR set.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "install/update/update.h"
#include "support/release_site.h"

namespace {

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  qv::testing::ReleaseSite site;
  if (!site.Start()) {
    std::fprintf(stderr, "the release site did not start\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", site.CAFile().c_str(), 1);
  setenv("QV_TEST_RELEASE_BASE", site.Base().c_str(), 1);
  const size_t pkgSize = 64 << 20;
  // Files made by size, so that this process never holds them itself.
  site.WriteFile("releases/v1/pkg.zip", "");
  std::filesystem::resize_file(site.Dir() + "/releases/v1/pkg.zip", pkgSize);
  std::string url = site.Base() + "/v1/pkg.zip";
  long before = peakRSSKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto got = qv::update::DownloadBytesReporting(qv::base::Context::Background(), qv::update::DownloadClient(), url,
                                                nullptr, static_cast<int64_t>(pkgSize) + 1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!got.ok() || got->size() != pkgSize) {
    std::fprintf(stderr, "download failed: %s\n", got.ok() ? "short" : got.error().Message().c_str());
    return 1;
  }
  std::printf("qv update client: %.1f MiB/s, peak RSS %ld MiB (%ld MiB before)\n", 64 / secs, peakRSSKiB() / 1024,
              before / 1024);
  std::string out = std::filesystem::temp_directory_path() / "qv-update-bench.out";
  std::string cmd = "/usr/bin/time -f '%e %M' /usr/bin/curl -s --cacert " + site.CAFile() + " -o " + out + " " + url +
                    " 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    double e = 0;
    long kib = 0;
    if (std::fscanf(p, "%lf %ld", &e, &kib) == 2)
      std::printf("curl -o:          %.1f MiB/s, peak RSS %ld MiB\n", 64 / e, kib / 1024);
    pclose(p);
  }
  std::filesystem::remove(out);
  // A manifest far larger than any real one: the read ends at its bound.
  site.WriteFile("releases/v2/qv-update.json", "");
  std::filesystem::resize_file(site.Dir() + "/releases/v2/qv-update.json", 256u << 20);
  site.WriteFile("releases/v2/qv-update.json.sig", std::string(64, 's'));
  long pre = peakRSSKiB();
  auto m = qv::update::VerifiedReleaseManifest(qv::base::Context::Background(), qv::update::DownloadClient(), "v2");
  std::printf("256 MiB manifest: %s; peak RSS %ld MiB (was %ld MiB)\n", m.ok() ? "accepted?!" : m.error().Message().c_str(),
              peakRSSKiB() / 1024, pre / 1024);
  return 0;
}
