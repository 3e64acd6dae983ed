#pragma once
// Transfers from the release site: the newest tag, the verified manifest, packages with
// progress and stall detection, the size and digest check, and the executable taken out of
// a package. Nothing here changes a file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "install/releasemanifest/releasemanifest.h"

namespace qv::update {

using namespace std::chrono_literals;

inline constexpr const char* kWindowsPlatform = "windows/amd64";
inline constexpr int64_t kLatestTagLimit = 256;
inline constexpr int64_t kManifestLimit = 1 << 20;
inline constexpr int64_t kSignatureLimit = 65;

// How one client talks to the site. Every request carries User-Agent "qv-update/<version>".
struct Client {
  base::Duration HeaderTimeout = 30s;  // until the response's headers
  base::Duration TLSTimeout = 20s;     // connection and TLS handshake
  base::Duration Whole{0};             // the whole request; 0 for none
  base::Duration Stall = 60s;          // no byte for this long ends a read
  std::function<std::chrono::steady_clock::time_point()> Now;  // the stall clock; steady when empty
};
// The download client: no limit on a whole request, a silent one ends after the stall time.
Client DownloadClient();
// The check client: 15 s for each whole request.
Client CheckClient();

inline constexpr const char* kStalled = "download stalled: no data received for a while — check the network and try again";

// Watches one transfer for silence: Fed on every byte that arrives, Stalled once the stall time
// has passed without one.
class StallWatch {
 public:
  StallWatch(base::Duration stall, std::function<std::chrono::steady_clock::time_point()> now);
  void Fed();
  bool Stalled() const;

 private:
  base::Duration stall_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point last_;
};

// Progress lines of one download: one after each further MiB or 10 s, and a final one.
class ProgressReporter {
 public:
  ProgressReporter(int64_t total, std::function<void(const std::string&)> emit,
                   std::function<std::chrono::steady_clock::time_point()> now,
                   std::function<std::string(int64_t)> human);
  void Add(int64_t n);
  void Finish();

 private:
  void Emit();
  int64_t total_;
  std::function<void(const std::string&)> emit_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::function<std::string(int64_t)> human_;
  int64_t done_ = 0;
  int64_t lastSent_ = 0;
  std::chrono::steady_clock::time_point last_;
  bool finished_ = false;
};
// "⏳ downloaded <done>" or "⏳ downloaded <done> of <total> (<pct>%)".
std::string FormatDownloadProgress(int64_t done, int64_t total, const std::function<std::string(int64_t)>& human);

// Where progress lines go and how amounts are written.
struct Progress {
  std::function<void(const std::string&)> Emit;
  std::function<std::string(int64_t)> Human;
};

// One GET; the body whole, at most limit bytes of it (0: no limit; what lies past the limit is
// not read). Another status than 200: "downloading %s returned %d".
base::Result<std::string> DownloadBytesReporting(const base::Context& ctx, const Client& client,
                                                 const std::string& url, const Progress* progress,
                                                 int64_t limit = 0);
// The newest tag named by <base>/latest.txt.
base::Result<std::string> LatestReleaseTag(const base::Context& ctx, const Client& client);
// <base>/<tag>/qv-update.json with its signature, verified with the program's release key.
base::Result<releasemanifest::Manifest> VerifiedReleaseManifest(const base::Context& ctx, const Client& client,
                                                                const std::string& tag);
// The SHA-256 of the bytes against the expected hexadecimal digest (any letter case).
base::Error VerifyChecksum(const std::string& bytes, const std::string& expected);
// The executable out of a package: "windows" a zip with qv.exe, others a tar.gz with qv.
base::Result<std::string> ExtractQvFromReleaseAsset(const std::string& bytes, const std::string& os);
base::Result<std::string> ExtractQvExeFromZip(const std::string& bytes);
base::Result<std::string> ExtractQvFromTarGz(const std::string& bytes);
// The Windows package of the release, checked against the manifest and opened; its steps on
// out, its progress through progress.
base::Result<std::string> FetchReleaseBinary(const base::Context& ctx, const Client& client,
                                             const releasemanifest::Manifest& m, const std::string& tag,
                                             const std::function<void(const std::string&)>& out,
                                             const Progress& progress);

// Any difference counts: there is no order of versions. An installed "dev", "unknown" or
// empty version always differs.
bool NewerAvailable(const std::string& current, const std::string& latest);

struct Availability {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Verified = false;
};
// The Guardian's update check: the newest release's verified manifest against the installed
// version (the runtime layout's when it answers, else the program's own).
base::Result<Availability> CheckLatestReleaseAvailability(const base::Context& ctx);

}  // namespace qv::update
