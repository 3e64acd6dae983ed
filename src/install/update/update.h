#pragma once
// Transfers from the release site: the newest tag, the verified manifest, packages with
// progress, stall and time bounds, the size and digest check, and the executable taken out of
// a package. A package goes to a file of its own in a staging folder the caller names, never
// into memory; nothing else here changes a file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Less than this in a whole idle window is no progress: a site that trickles is as stuck as a
// silent one.
inline constexpr int64_t kIdleProgressBytes = 1024;

// How one client talks to the site. Every request carries User-Agent "qv-update/<version>".
struct Client {
  base::Duration HeaderTimeout = 30s;  // until the response's headers
  base::Duration TLSTimeout = 20s;     // connection and TLS handshake
  base::Duration Whole{0};             // the whole request; 0 for none
  base::Duration Stall = 60s;          // no byte for this long ends a read
  base::Duration Idle = 60s;           // less than kIdleProgressBytes in this long ends a read
  std::function<std::chrono::steady_clock::time_point()> Now;  // the stall clock; steady when empty
};
// The download client: 30 min for a whole request, a silent or trickling one ends after a
// minute. QV_UPDATE_IDLE_LIMIT and QV_UPDATE_TOTAL_LIMIT (durations) can only shorten these.
Client DownloadClient();
// The check client: 15 s for each whole request (and the shortened idle bound).
Client CheckClient();

inline constexpr const char* kStalled = "download stalled: no data received for a while — check the network and try again";
// "download stalled: less than 1 KiB arrived in <idle> — check the network and try again"
std::string SlowText(base::Duration idle);
// "download timed out after <whole> — check the network and try again"
std::string TooLongText(base::Duration whole);

// Watches one transfer for silence and for a trickle: Fed with every arrival, Stalled once the
// stall time has passed without one, Slow once a whole idle window brought less than
// kIdleProgressBytes.
class StallWatch {
 public:
  StallWatch(base::Duration stall, std::function<std::chrono::steady_clock::time_point()> now,
             base::Duration idle = base::Duration::max());
  void Fed(int64_t n = 0);
  // Both clocks begin again: the body starts now.
  void Restart();
  bool Stalled() const;
  bool Slow();

 private:
  base::Duration stall_, idle_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point last_, windowStart_;
  int64_t windowBytes_ = 0;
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
// One GET streamed into a new file at path (mode 0600; an existing name is refused): at most
// limit bytes are taken (what lies past them is not read), hashed as they come. Another status
// than 200 as DownloadBytesReporting; on any error the file is removed.
struct Saved {
  int64_t Size = 0;
  std::string SHA256;  // lower-case hexadecimal
};
base::Result<Saved> DownloadToFile(const base::Context& ctx, const Client& client, const std::string& url,
                                   const std::string& path, const Progress* progress, int64_t limit);
// A package held in a private folder made inside a staging folder; the folder goes with it.
class StagedPackage {
 public:
  StagedPackage(std::string dir, Saved got) : dir_(std::move(dir)), got_(std::move(got)) {}
  ~StagedPackage();
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  std::string Path() const { return dir_ + "/package"; }
  const std::string& SHA256() const { return got_.SHA256; }

 private:
  friend base::Result<std::unique_ptr<StagedPackage>> StagePackage(const base::Context&, const Client&,
                                                                   const std::string&, int64_t, const std::string&,
                                                                   const Progress*);
  std::string dir_;
  Saved got_;
};
// The package at url streamed into a folder of its own inside stagingDir, refused first when the
// folder's disk has no room for size, stopped one byte past size and held to it exactly; its
// digest is the caller's to check.
base::Result<std::unique_ptr<StagedPackage>> StagePackage(const base::Context& ctx, const Client& client,
                                                          const std::string& url, int64_t size,
                                                          const std::string& stagingDir, const Progress* progress);
// The SHA-256 of the bytes against the expected hexadecimal digest (any letter case).
base::Error VerifyChecksum(const std::string& bytes, const std::string& expected);
// The same for a digest already computed (lower-case hexadecimal).
base::Error VerifyDigest(const std::string& got, const std::string& expected);
// Whether the folder's file system has room for size more bytes.
base::Error CheckRoomFor(const std::string& dir, int64_t size);
// The executable out of a package: "windows" a zip with qv.exe, others a tar.gz with qv.
base::Result<std::string> ExtractQvFromReleaseAsset(const std::string& bytes, const std::string& os);
base::Result<std::string> ExtractQvExeFromZip(const std::string& bytes);
base::Result<std::string> ExtractQvFromTarGz(const std::string& bytes);
// The Windows package of the release, streamed into a private folder made inside stagingDir
// (removed again before this returns), checked against the manifest's size and digest as it
// comes, and opened; its steps on out, its progress through progress.
base::Result<std::string> FetchReleaseBinary(const base::Context& ctx, const Client& client,
                                             const releasemanifest::Manifest& m, const std::string& tag,
                                             const std::function<void(const std::string&)>& out,
                                             const Progress& progress, const std::string& stagingDir);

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
