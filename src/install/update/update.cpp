/*
 * Looks up, downloads, verifies and unpacks qv releases over HTTPS. Every request goes through
 * get, which runs one curl transfer whose three callbacks share a Transfer: headers set the
 * status, body data goes to memory or a hashed file, and the tick watches the time limits. A
 * release is found by reading the latest tag, then its signed manifest, whose size and SHA-256 the
 * package must match before anything is extracted. Downloads to disk live in a staging folder that
 * is deleted with its StagedPackage object.
 */
#include "install/update/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/version.h"
#include "install/runtimedir/runtimedir.h"

namespace qv::update {
namespace {

// 1 MiB: Add reports after this many new bytes or after kProgressEvery, whichever comes first.
constexpr int64_t kProgressStep = 1 << 20;
constexpr auto kProgressEvery = 10s;
// A declared length is taken as a hint for one allocation only up to this; past it the body
// grows as it really arrives.
constexpr int64_t kReserveAtMost = 16 << 20;
constexpr auto kDownloadWhole = 30min;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// An empty clock means the steady clock, which wall-clock changes don't move; a supplied one lets
// the time limits be driven without waiting.
Clock clockOr(const Clock& c) {
  if (c) return c;
  return [] { return std::chrono::steady_clock::now(); };
}

// curl's global setup should happen once per process before other curl use, so each entry point
// that needs curl calls this and call_once lets only the first call through.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared by get and its callbacks. The callbacks can only tell curl to
// stop, so they record the reason in one of the flags and get turns it into an error afterwards.
// The ctx, client and curl pointers are borrowed and valid only while get runs; a caller that
// passes its own Transfer may read written after that.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Client* client = nullptr;
  Clock now;
  std::chrono::steady_clock::time_point start;
  std::unique_ptr<StallWatch> stall;
  std::unique_ptr<ProgressReporter> progress;
  const Progress* progressTo = nullptr;
  CURL* curl = nullptr;
  bool headersDone = false;
  long status = 0;
  int64_t limit = 0;
  bool truncated = false;
  bool stalled = false;
  bool headerTimeout = false;
  bool slow = false;
  bool tooLong = false;
  bool canceled = false;
  bool writeFailed = false;
  int errnoOfWrite = 0;
  std::string body;
  // Into a file instead of body when fd is set, hashed on the way.
  int fd = -1;
  // Borrowed from the caller like fd, and must be an initialized digest whenever fd is set.
  EVP_MD_CTX* hash = nullptr;
  int64_t written = 0;
};

// curl passes one header line per call. Each response in a redirect chain starts with its own
// status line, which clears headersDone, and ends with a blank line, where the status is read.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (base::HasPrefix(line, "HTTP/")) t->headersDone = false;
  if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    // A redirect's headers are followed by the next response's.
    if (t->status < 300 || t->status >= 400) {
      t->headersDone = true;
      // The stall limits apply to the body, so time spent waiting for headers must not count
      // against them.
      t->stall->Restart();
    }
  }
  // Anything other than the full length would make curl abort the transfer.
  return size * n;
}

// Takes a chunk of the body, cutting it at the limit. With a limit of 100 and 90 bytes held, a
// chunk of 30 keeps 10, sets truncated and returns 0 to stop curl. A body of exactly 100 bytes is
// not marked truncated.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Counted before the status test, so the body of an error answer also keeps the stall watch
  // satisfied.
  t->stall->Fed(static_cast<int64_t>(len));
  if (t->status != 200) return len;  // thrown away; the status decides
  // Created on the first chunk of a 200 answer, when the length is known. curl gives -1 for an
  // undeclared length, which later yields a progress line without a percentage.
  if (t->progressTo && !t->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->progress = std::make_unique<ProgressReporter>(static_cast<int64_t>(total), t->progressTo->Emit, t->now,
                                                     t->progressTo->Human);
  }
  if (t->fd < 0 && t->body.empty()) {
    // One allocation for a declared length within the bound, not a doubling series.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && declared <= kReserveAtMost && (t->limit <= 0 || declared <= t->limit))
      t->body.reserve(static_cast<size_t>(declared));
  }
  int64_t have = t->fd >= 0 ? t->written : static_cast<int64_t>(t->body.size());
  size_t take = len;
  if (t->limit > 0 && have + static_cast<int64_t>(len) > t->limit) {
    take = static_cast<size_t>(t->limit - have);
    t->truncated = true;
  }
  if (t->fd >= 0) {
    // write may take only part of the buffer or be interrupted by a signal, so it repeats until
    // all of take is stored.
    for (size_t off = 0; off < take;) {
      ssize_t w = ::write(t->fd, data + off, take - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->writeFailed = true;
        // A write of zero bytes sets no errno, so it is reported as a full disk.
        t->errnoOfWrite = w < 0 ? errno : ENOSPC;
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    // Only the bytes that reached the file are hashed, so the digest describes the file's contents
    // even when the limit cut the body.
    EVP_DigestUpdate(t->hash, data, take);
    t->written += static_cast<int64_t>(take);
  } else {
    t->body.append(data, take);
  }
  if (t->progress) t->progress->Add(static_cast<int64_t>(take));
  return t->truncated ? 0 : len;  // 0 ends the transfer: the rest is not read
}

// curl calls this regularly during a transfer, even when no data arrives, which is how a silent
// connection gets noticed. A nonzero return aborts the transfer. The first limit that applies
// wins, so cancellation comes before the timeouts.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  if (!t->headersDone && t->now() - t->start >= t->client->HeaderTimeout) {
    t->headerTimeout = true;
    return 1;
  }
  if (t->headersDone && t->stall->Stalled()) {
    t->stalled = true;
    return 1;
  }
  // Slow starts a new window when one has passed, so unlike Stalled it changes the watch and
  // should be asked once per tick.
  if (t->headersDone && t->stall->Slow()) {
    t->slow = true;
    return 1;
  }
  // A Whole of zero means no overall limit.
  if (t->client->Whole.count() > 0 && t->now() - t->start >= t->client->Whole) {
    t->tooLong = true;
    return 1;
  }
  return 0;
}

struct Got {
  long Status = 0;
  std::string Body;
};

// One GET. A transport failure is the error; any status is an answer. With sink, the body
// goes there instead of into the answer.
base::Result<Got> get(const base::Context& ctx, const Client& client, const std::string& url,
                      const Progress* progress, int64_t limit, Transfer* sink = nullptr) {
  globalInit();
  if (base::Error e = ctx.Err()) return e;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::New("could not start an HTTP client");
  Transfer own;
  // A sink comes with fd and hash already set; everything get needs for itself is filled in below.
  Transfer& t = sink ? *sink : own;
  t.ctx = &ctx;
  t.client = &client;
  t.now = clockOr(client.Now);
  t.start = t.now();
  t.stall = std::make_unique<StallWatch>(client.Stall, t.now, client.Idle);
  // A Progress without an Emit function is treated as none, so onBody never builds a reporter for
  // it.
  t.progressTo = progress && progress->Emit ? progress : nullptr;
  t.curl = curl.get();
  t.limit = limit;
  std::string agent = std::string("qv-update/") + base::kVersion;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Both settings are needed: the first limits the given URL, the second limits where redirects
  // may lead.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The usual OpenSSL trust settings name the trusted authorities when they are set.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  // curl's connect timeout covers the name lookup, the TCP connection and the TLS handshake
  // together.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(client.TLSTimeout).count()));
  // The whole bound is watched with the others (in its own words); curl's own, a little later,
  // only backs it up.
  if (client.Whole.count() > 0)
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(client.Whole + 5s).count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // Also runs for a transfer that broke off, so the last progress line shows how much arrived.
  if (t.progress && t.status == 200) t.progress->Finish();
  // The flags are read before rc because curl reports each of these stops with the same general
  // callback or write error.
  if (t.canceled) return ctx.Err() ? ctx.Err() : base::New("canceled");
  if (t.stalled) return base::New(kStalled);
  if (t.slow) return base::New(SlowText(client.Idle));
  if (t.tooLong) return base::New(TooLongText(client.Whole));
  if (t.headerTimeout) return base::Errorf("Get %q: timeout awaiting response headers", url);
  if (t.writeFailed) return base::Errorf("writing the download: %w", base::ErrnoError(t.errnoOfWrite));
  // A write error is expected when onBody stopped at the limit. The shortened body then counts as
  // success, so a caller that needs to know must compare sizes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Errorf("Get %q: %s", url, why);
  }
  if (t.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  return Got{t.status, std::move(t.body)};
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  return base::HexEncode(std::string(reinterpret_cast<char*>(sum), sizeof sum));
}

// The trailing slash is dropped so that callers can append "/" and a path.
std::string releaseBase() { return std::string(base::TrimSuffix(releasesite::ReleaseBaseURL(), "/")); }

// Escapes the slash too, so "a/b" becomes "a%2Fb" and stays one segment of the URL.
std::string escapeSegment(const std::string& s) {
  globalInit();
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : s;
  curl_free(e);
  return out;
}

base::Error archiveError(struct archive* a) {
  // libarchive returns null when it has recorded no message.
  const char* s = archive_error_string(a);
  return base::New(s ? s : "unknown archive error");
}

// Returns an empty string both for an empty entry and on failure, so callers must look at err to
// tell them apart.
std::string readEntry(struct archive* a, base::Error* err) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      *err = archiveError(a);
      return {};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// With backslashToo, "pkg\bin/qv.exe" gives "qv.exe"; a name without a separator comes back whole,
// and one ending in a separator gives an empty string.
std::string baseName(const std::string& name, bool backslashToo) {
  size_t cut = name.find_last_of(backslashToo ? "/\\" : "/");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// A bound from the environment, taken only when it is shorter than the built-in one.
void shortenFromEnv(const char* name, base::Duration& bound) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  auto d = base::ParseDuration(v);
  // A bound of zero means unlimited, so any positive value shortens it. Against 15s, "5s" is taken
  // and "20s" ignored; zero, negative and unparsable values leave the bound as it was.
  if (d.ok() && d->count() > 0 && (bound.count() == 0 || *d < bound)) bound = *d;
}

Client shortened(Client c) {
  base::Duration idle = c.Idle;
  shortenFromEnv("QV_UPDATE_IDLE_LIMIT", idle);
  c.Idle = idle;
  shortenFromEnv("QV_UPDATE_TOTAL_LIMIT", c.Whole);
  return c;
}

// Everything of the zip's first qv.exe; the archive already opened.
base::Result<std::string> qvExeFromZip(struct archive* a) {
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the entry is still usable, so only worse results end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Errorf("reading the zip: %w", archiveError(a));
    const char* name = archive_entry_pathname(e);
    if (!name || archive_entry_filetype(e) == AE_IFDIR) continue;
    // The match ignores case and accepts either separator, and the folder inside the zip doesn't
    // matter.
    if (!base::EqualFold(baseName(name, true), "qv.exe")) continue;
    base::Error err;
    std::string out = readEntry(a, &err);
    if (err) return base::Errorf("opening qv.exe in the zip: %w", err);
    return out;
  }
  return base::New("no qv.exe was found inside the package");
}

}  // namespace

Client DownloadClient() {
  Client c;
  c.Whole = kDownloadWhole;
  return shortened(c);
}

// A check reads only small files, so 15 seconds bounds each request, not the series of them.
Client CheckClient() {
  Client c;
  c.Whole = 15s;
  return shortened(c);
}

// The 1 KiB is written into the text while Slow compares with kIdleProgressBytes, so a change to
// one needs the other.
std::string SlowText(base::Duration idle) {
  return base::Sprintf("download stalled: less than 1 KiB arrived in %s — check the network and try again",
                       base::FormatDuration(idle));
}

std::string TooLongText(base::Duration whole) {
  return base::Sprintf("download timed out after %s — check the network and try again", base::FormatDuration(whole));
}

// The initializers read one another: the class must declare now_ before last_ and last_ before
// windowStart_, since members are initialized in declaration order.
StallWatch::StallWatch(base::Duration stall, Clock now, base::Duration idle)
    : stall_(stall), idle_(idle), now_(clockOr(now)), last_(now_()), windowStart_(last_) {}

void StallWatch::Fed(int64_t n) {
  last_ = now_();
  windowBytes_ += n;
}

void StallWatch::Restart() {
  last_ = windowStart_ = now_();
  windowBytes_ = 0;
}

// Catches complete silence: any chunk that arrives resets last_.
bool StallWatch::Stalled() const { return now_() - last_ >= stall_; }

// Catches a trickle that Stalled would miss. With a window of 60s and one byte every 5s, the
// connection is never silent for long, yet only about 12 bytes have arrived when the window
// closes. A window that passes starts the next one from zero.
bool StallWatch::Slow() {
  auto t = now_();
  if (t - windowStart_ < idle_) return false;
  if (windowBytes_ < kIdleProgressBytes) return true;
  windowStart_ = t;
  windowBytes_ = 0;
  return false;
}

ProgressReporter::ProgressReporter(int64_t total, std::function<void(const std::string&)> emit, Clock now,
                                   std::function<std::string(int64_t)> human)
    : total_(total), emit_(std::move(emit)), now_(clockOr(now)), human_(std::move(human)), last_(now_()) {}

void ProgressReporter::Add(int64_t n) {
  done_ += n;
  // Chunks of 16 KiB arriving quickly give one report per 64 chunks, while a slow download still
  // reports on the first chunk after ten seconds.
  if (done_ - lastSent_ >= kProgressStep || now_() - last_ >= kProgressEvery) Emit();
}

// Reports the final amount, which is usually short of a full step; finished_ keeps a second call
// silent.
void ProgressReporter::Finish() {
  if (finished_) return;
  finished_ = true;
  Emit();
}

void ProgressReporter::Emit() {
  lastSent_ = done_;
  last_ = now_();
  if (emit_) emit_(FormatDownloadProgress(done_, total_, human_));
}

// Without human, 512 of 2048 gives "⏳ downloaded 512 B of 2048 B (25%)". An unknown or zero total
// drops the percentage, which also avoids dividing by zero.
std::string FormatDownloadProgress(int64_t done, int64_t total, const std::function<std::string(int64_t)>& human) {
  auto h = [&](int64_t n) { return human ? human(n) : std::to_string(n) + " B"; };
  if (total <= 0) return "⏳ downloaded " + h(done);
  return base::Sprintf("⏳ downloaded %s of %s (%.0f%%)", h(done), h(total),
                       static_cast<double>(done) * 100 / static_cast<double>(total));
}

base::Result<std::string> DownloadBytesReporting(const base::Context& ctx, const Client& client,
                                                 const std::string& url, const Progress* progress, int64_t limit) {
  auto got = get(ctx, client, url, progress, limit);
  if (!got.ok()) return got.error();
  if (got->Status != 200) return base::Errorf("downloading %s returned %d", url, static_cast<int64_t>(got->Status));
  return std::move(got->Body);
}

base::Result<std::string> LatestReleaseTag(const base::Context& ctx, const Client& client) {
  auto got = get(ctx, client, releaseBase() + "/latest.txt", nullptr, kLatestTagLimit);
  if (!got.ok()) return base::Errorf("looking up the latest version: %w", got.error());
  if (got->Status != 200)
    return base::Errorf("looking up the latest version returned %d (has a release been published yet?)",
                        static_cast<int64_t>(got->Status));
  return releasemanifest::ParseLatestTag(got->Body);
}

base::Result<releasemanifest::Manifest> VerifiedReleaseManifest(const base::Context& ctx, const Client& client,
                                                                const std::string& tag) {
  // The tag becomes part of the URL and may come straight from the server's unsigned latest.txt,
  // so its form is checked first.
  if (!releasemanifest::ValidTag(tag)) return base::Errorf("%q is not a release tag", tag);
  std::string folder = releaseBase() + "/" + tag;
  auto manifest = DownloadBytesReporting(ctx, client, folder + "/qv-update.json", nullptr, kManifestLimit);
  if (!manifest.ok()) return base::Errorf("download update manifest: %w", manifest.error());
  auto sig = DownloadBytesReporting(ctx, client, folder + "/qv-update.json.sig", nullptr, kSignatureLimit);
  if (!sig.ok()) return base::Errorf("download update manifest signature: %w", sig.error());
  // Takes the manifest bytes exactly as received, since the signature covers those bytes and not a
  // parsed form.
  auto m = releasemanifest::ParseAndVerify(*manifest, *sig, releasesite::kReleasePublicKey);
  if (!m.ok()) return base::Errorf("verify update manifest: %w", m.error());
  return std::move(*m);
}

base::Result<Saved> DownloadToFile(const base::Context& ctx, const Client& client, const std::string& url,
                                   const std::string& path, const Progress* progress, int64_t limit) {
  // O_EXCL requires that path not exist yet. If open fails, nothing is unlinked, because whatever
  // is there was not created here.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Errorf("writing the download: %w", base::ErrnoError(errno, "open", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
    ::unlink(path.c_str());
    return base::New("could not start a SHA-256 digest");
  }
  Transfer t;
  t.fd = fd.get();
  t.hash = hash.get();
  auto got = get(ctx, client, url, progress, limit, &t);
  base::Error err = got.ok() ? base::Error() : got.error();
  if (!err && got->Status != 200)
    err = base::Errorf("downloading %s returned %d", url, static_cast<int64_t>(got->Status));
  // close can report a write error that was delayed until then, so its result decides success.
  // release hands the descriptor over, so UniqueFd doesn't close it again.
  if (!err && ::close(fd.release()) != 0) err = base::Errorf("writing the download: %w", base::ErrnoError(errno));
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(hash.get(), sum, &n);
  return Saved{t.written, base::HexEncode(std::string(reinterpret_cast<char*>(sum), n))};
}

StagedPackage::~StagedPackage() {
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do; a folder
  // that can't be removed is left behind.
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<StagedPackage>> StagePackage(const base::Context& ctx, const Client& client,
                                                          const std::string& url, int64_t size,
                                                          const std::string& stagingDir, const Progress* progress) {
  if (base::Error e = CheckRoomFor(stagingDir, size)) return e;
  std::string dir = stagingDir + "/qv-download.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir holds the real name afterwards, and creates the
  // folder for this user alone.
  if (!::mkdtemp(dir.data()))
    return base::Errorf("making a staging folder: %w", base::ErrnoError(errno, "mkdtemp", stagingDir));
  // Takes ownership of the folder before the download starts, so every return below that doesn't
  // hand staged out also deletes it.
  auto staged = std::make_unique<StagedPackage>(dir, Saved{});
  // One byte past the size is enough to know the package is too long.
  auto saved = DownloadToFile(ctx, client, url, staged->Path(), progress, size + 1);
  if (!saved.ok()) return saved.error();
  // For a size of 1000 the limit is 1001: a longer body is cut there and fails this test, and a
  // shorter one fails it too.
  if (saved->Size != size)
    return base::Errorf("the downloaded size does not match: expected %d, got %d", size, saved->Size);
  staged->got_ = std::move(*saved);
  return staged;
}

base::Error VerifyChecksum(const std::string& bytes, const std::string& expected) {
  return VerifyDigest(sha256Hex(bytes), expected);
}

// An empty checksum is an error, not a skipped check. Surrounding whitespace and the case of the
// hex digits don't matter.
base::Error VerifyDigest(const std::string& got, const std::string& expected) {
  std::string_view want = base::TrimSpace(expected);
  if (want.empty()) return base::New("there is no checksum, so this refuses to install an unverified download");
  if (!base::EqualFold(got, want)) return base::Errorf("the checksum does not match: expected %s, got %s", expected, got);
  return {};
}

base::Error CheckRoomFor(const std::string& dir, int64_t size) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return base::ErrnoError(errno, "statvfs", dir);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000. Widening before the multiplication keeps large disks from overflowing a
  // narrower type.
  auto free = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
  if (size > 0 && static_cast<unsigned long long>(size) > free)
    return base::Errorf("there is no room for the package: it is %d bytes and %d are free", size,
                        static_cast<int64_t>(free));
  return {};
}

base::Result<std::string> ExtractQvFromReleaseAsset(const std::string& bytes, const std::string& os) {
  if (os == "windows") return ExtractQvExeFromZip(bytes);
  return ExtractQvFromTarGz(bytes);
}

base::Result<std::string> ExtractQvExeFromZip(const std::string& bytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  // libarchive reads from the caller's buffer without copying it, so bytes must stay alive until
  // the extraction ends.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return base::Errorf("reading the zip: %w", archiveError(a.get()));
  return qvExeFromZip(a.get());
}

base::Result<std::string> ExtractQvFromTarGz(const std::string& bytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return base::Errorf("decompressing gzip: %w", archiveError(a.get()));
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return base::New("no qv binary was found inside the package");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Errorf("reading the tar: %w", archiveError(a.get()));
    const char* name = archive_entry_pathname(e);
    // Only regular files qualify. A hard link entry names another entry and normally has no data
    // of its own, so taking it could yield an empty binary.
    if (!name || archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e)) continue;
    if (baseName(name, false) != "qv") continue;
    base::Error err;
    std::string out = readEntry(a.get(), &err);
    if (err) return base::Errorf("reading the tar: %w", err);
    return out;
  }
}

// Returns the bytes of qv.exe and installs nothing itself. out is called directly and so must be
// set, whereas progress may have an empty Emit.
base::Result<std::string> FetchReleaseBinary(const base::Context& ctx, const Client& client,
                                             const releasemanifest::Manifest& m, const std::string& tag,
                                             const std::function<void(const std::string&)>& out,
                                             const Progress& progress, const std::string& stagingDir) {
  auto asset = releasemanifest::FindAsset(m, kWindowsPlatform);
  if (!asset.ok()) return asset.error();
  if (!releasemanifest::ValidTag(tag)) return base::Errorf("%q is not a release tag", tag);
  out("⏳ Downloading " + asset->Name + "…\n");
  std::string url = releaseBase() + "/" + tag + "/" + escapeSegment(asset->Name);
  auto staged = StagePackage(ctx, client, url, asset->Size, stagingDir, &progress);
  if (!staged.ok()) return staged.error();
  // Must come before the archive is opened, so that the zip parser sees only a package that
  // matches the manifest.
  if (base::Error e = VerifyDigest((*staged)->SHA256(), asset->SHA256))
    return base::Errorf("verification failed (aborted; nothing was replaced): %w", e);
  out("✅ SHA256 verified\n");
  // Declared after staged, so the archive is closed before the staging folder is deleted on
  // return.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), (*staged)->Path().c_str(), 64 * 1024) != ARCHIVE_OK)
    return base::Errorf("reading the zip: %w", archiveError(a.get()));
  return qvExeFromZip(a.get());
}

// Compares for difference only, not order: "v1.0.1" against a latest of "v1.0.0" gives true. A
// missing or development version counts as outdated, but an empty latest never offers an update.
bool NewerAvailable(const std::string& current, const std::string& latest) {
  if (latest.empty()) return false;
  if (current.empty() || current == "dev" || current == "unknown") return true;
  return current != latest;
}

base::Result<Availability> CheckLatestReleaseAvailability(const base::Context& ctx) {
  Client client = CheckClient();
  auto tag = LatestReleaseTag(ctx, client);
  if (!tag.ok()) return tag.error();
  auto m = VerifiedReleaseManifest(ctx, client, *tag);
  if (!m.ok()) return m.error();
  Availability a;
  a.Current = runtimedir::CurrentVersion();
  // Without a trusted runtime layout, the version built into this program stands for the installed
  // one.
  if (a.Current.empty()) a.Current = base::kVersion;
  // Comes from the manifest whose signature was checked, not from latest.txt.
  a.Latest = m->Version;
  a.Available = NewerAvailable(a.Current, a.Latest);
  a.Verified = true;
  return a;
}

}  // namespace qv::update
