/*
 * Installs transport programs, a driver library and address lists into a data directory and
 * returns their paths. A program comes from a configured path, a carried image or a download, and
 * the first of these that is set decides, with no fallback to the next. Image and download
 * installs share one pattern: compare a stamp file, check the program against its recorded digest,
 * and otherwise write the program, then the digest, then the stamp. That order matters, because a
 * stamp written first could vouch for a program that never arrived. File contents go through
 * atomicWrite, which checks free space before it writes.
 */
#include "outbound/provision/provision.h"
#include "outbound/provision/provision_internal.h"
#include "outbound/provision/provision_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace qv::provision {

const base::Error ErrDataDirHint =
    base::New("小根盘/内存盘设备上请在配置里把 data_dir 指到有空间的分区(例如 NAS 的数据卷),再重启 qv");

// The default answers "unknown", which ensureSpace takes as no objection. It is a replaceable
// global, so a platform or a test can supply real numbers.
std::function<std::optional<uint64_t>(const std::string&)> statfsFree = [](const std::string&) {
  return std::optional<uint64_t>();
};

namespace {

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A missing or unreadable file reads as an empty string. That never equals a stamp in use: image
// keys contain a colon, and an empty download digest is refused before the comparison.
std::string readStamp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

base::Error pathErr(const char* op, const std::string& path, int e) { return base::ErrnoError(e, op, path); }

// Creates the missing directories of the path with mode 0755 (less the umask). Directories
// that exist keep their mode: the data directory may carry a stricter one of its own.
base::Error mkdirAll(const std::string& dir) {
  // An empty path means the current directory, as it does in join.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // The stat succeeded and so left no errno; ENOTDIR is given by hand.
    return pathErr("mkdir", dir, ENOTDIR);
  }
  // Makes one directory per prefix that ends at a slash or at the end of the path: "a/b/c" gives
  // "a", "a/b", "a/b/c". Starting at 1 keeps a leading slash from producing an empty prefix.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat on the next line may overwrite errno. EEXIST is fine when
    // the name is a directory, which also covers another process creating it in the meantime.
    int e = errno;
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return pathErr("mkdir", part, e);
  }
  return {};
}

// Gives 64 hex digits for the 32-byte digest. downloadBinary lowers the expected digest before
// comparing, so it relies on lower-case output here.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The stamp alone only says which program was written; the privileged Core must not run
// whatever sits at that path now. The program's SHA-256 is kept beside the stamp and checked
// before the file is reused: a file that was changed since is written again.
std::string digestPath(const std::string& stamp) {
  return stamp + ".sha256";
}

// The result is ignored because a failure is harmless to correctness: with the digest missing or
// out of date, programIntact answers false and the next call writes the program again.
void recordProgramDigest(const std::string& stamp, std::string_view program) {
  (void)base::WriteFileAtomic(digestPath(stamp), sha256Hex(program), 0644);
}

// A missing digest, an unreadable program and a mismatch all answer false, and the caller then
// installs again. The whole program is read and hashed on each check.
bool programIntact(const std::string& target, const std::string& stamp) {
  std::string want = readStamp(digestPath(stamp));
  auto data = base::ReadFile(target);
  if (!want.empty() && data.ok() && sha256Hex(*data) == want) return true;
  base::Logf(
      "the transport program %s does not match the digest recorded when it was written; writing it again",
      target);
  return false;
}

// The carried image into target, unless the stamp says it is already there.
base::Result<std::string> fromImage(const std::string& target, const std::string& stamp,
                                    std::string_view image, const std::string& version, mode_t mode) {
  auto key = embedCacheKey(version, image);
  // Cheapest check first: the hash, and its log line, is reached only when the stamp matches and
  // the file exists.
  if (readStamp(stamp) == key && fileExists(target) && programIntact(target, stamp)) return target;
  // On a change of image, a stop before the stamp is written leaves the old key in place, so the
  // next call does not match and writes again.
  if (auto err = atomicWrite(target, image, mode)) return err;
  recordProgramDigest(stamp, image);
  (void)base::WriteFileAtomic(stamp, key, 0644);  // best effort: a missing stamp costs one more write
  return target;
}

// A download into target; the program is installed only after its digest matched.
base::Result<std::string> fromDownload(const std::string& target, const std::string& stamp,
                                       const std::string& url, const std::string& sha256,
                                       const std::string& label, const char* shaSetting, bool unzip) {
  // Downloaded code is run by the privileged Core: it must be checked against a digest the
  // configuration gives, never taken on the strength of the address alone.
  if (sha256.empty())
    return base::Errorf("拒绝安装未经校验的下载 %s: 请在配置里设 %s(下载文件的 SHA-256)", label, shaSetting);
  // The stamp holds the digest exactly as configured, not the address. A new URL with the same
  // digest fetches nothing, while the same digest in another letter case is fetched once more.
  const std::string& source = sha256;
  if (readStamp(stamp) == source && fileExists(target) && programIntact(target, stamp)) return target;
  auto data = downloadBinary(url, sha256, label);
  if (!data.ok()) return data.error();
  std::string body = std::move(data).value();
  // The configured digest covers the file as downloaded, here the archive, so unpacking comes
  // after the check in downloadBinary. The lowered address lets "/sb.ZIP" count as a zip.
  if (unzip && base::HasSuffix(base::ToLower(url), ".zip")) {
    auto ex = ExtractSingbox(body, "windows");
    if (!ex.ok()) return base::Errorf("解压 sing-box: %w", ex.error());
    body = std::move(ex).value();
  }
  if (auto err = atomicWrite(target, body, 0755)) return err;
  // This is the digest of the installed program, which differs from the configured one when the
  // download was an archive.
  recordProgramDigest(stamp, body);
  (void)base::WriteFileAtomic(stamp, source, 0644);
  return target;
}

// libcurl aborts the transfer when the callback returns a count other than the one it was offered.
size_t curlWrite(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

}  // namespace

// The suffix is compared without regard to case, so "brook.EXE" stays as it is and "brook" becomes
// "brook.exe".
std::string execName(const std::string& name) {
  if (base::HasSuffix(base::ToLower(name), ".exe")) return name;
  return name + ".exe";
}

// The version, a colon and 12 hex digits of the image's digest, so a change of either the version
// or the bytes gives a new key. The short digest only detects a new image; programIntact compares
// the full one.
std::string embedCacheKey(const std::string& version, std::string_view image) {
  return version + ":" + sha256Hex(image).substr(0, 12);
}

// Units are powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 3670016 gives "3.5 MB".
std::string humanBytes(uint64_t n) {
  if (n >= 1048576) return base::Sprintf("%.1f MB", double(n) / 1048576.0);
  if (n >= 1024) return base::Sprintf("%.1f KB", double(n) / 1024.0);
  return base::Sprintf("%d B", n);
}

// An empty result means that there is no default address. A leading "v" is dropped for the file
// name and put back for the release tag, so "v1.14.3" and "1.14.3" give the same URL.
std::string defaultSingboxURL(const std::string& version, const std::string& os, const std::string& arch) {
  if (version.empty() || os != "windows") return "";
  std::string v = version[0] == 'v' ? version.substr(1) : version;
  auto asset = base::Sprintf("sing-box-%s-%s-%s", v, os, arch);
  return "https://github.com/SagerNet/sing-box/releases/download/v" + v + "/" + asset + ".zip";
}

// The version goes into the tag unchanged, so unlike the sing-box version it must carry its own
// "v".
std::string defaultBrookURL(const std::string& version) {
  return "https://github.com/txthinking/brook/releases/download/" + version + "/brook_" + "windows" + "_" +
         "amd64" + ".exe";
}

base::Error ensureSpace(const std::string& dir, uint64_t need) {
  auto free = statfsFree(dir);
  // An unknown amount passes, and so does an exact fit. The hint is wrapped as the cause, so that
  // callers can recognise this error with base::Is.
  if (free && *free < need)
    return base::Errorf("%s 所在分区放不下要写入的文件(需要 %s,可用 %s):%w", dir, humanBytes(need),
                        humanBytes(*free), ErrDataDirHint);
  return {};
}

// Only a full disk earns the hint about moving the data directory; other errors pass through
// unchanged. An errnum of 0 stands for an error without a system number.
base::Error describeWriteError(const std::string& path, const base::Error& err, int errnum) {
  if (errnum == ENOSPC) return base::Errorf("写 %s: %w;%v", path, err, ErrDataDirHint);
  return err;
}

base::Error atomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  auto slash = path.rfind('/');
  // The directory part of the path: "x" gives ".", "/x" gives "/" and "/a/x" gives "/a".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (auto err = ensureSpace(dir, data.size())) return err;
  // The program must be whole on disk before its name points at it (the write syncs).
  if (auto err = base::WriteFileAtomic(path, data, mode))
    return describeWriteError(path, err, static_cast<int>(base::ErrnoOf(err).value_or(0)));
  return {};
}

base::Result<std::string> downloadBinary(const std::string& url, const std::string& sha256,
                                         const std::string& label) {
  // libcurl's global setup must come before its handles are used, and call_once keeps two first
  // downloads on different threads from running it together.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return base::Errorf("下载 %s: %w", label, base::New("curl init failed"));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Up to 10 redirects are followed, but only to http or https, so a redirect cannot turn the
  // download into the reading of a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Bounds the whole transfer, in seconds. NOSIGNAL below keeps libcurl from using signals for
  // timeouts, which would disturb a process with several threads.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no response arrived. It must be read before the cleanup, which frees the handle.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    auto cause = base::Errorf("Get %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // Headers came but the body broke off: a read failure of the response.
    if (status == 200) return base::Errorf("读 %s 响应: %w", label, cause);
    return base::Errorf("下载 %s: %w", label, cause);
  }
  // libcurl reports a 404 as a completed transfer, so the status needs its own check; otherwise
  // the error page would be taken for the file.
  if (status != 200) return base::Errorf("下载 %s: HTTP %d", label, status);
  // An empty digest skips the check here. fromDownload refuses that case before it calls; another
  // caller has to decide for itself.
  if (!sha256.empty()) {
    auto got = sha256Hex(body);
    // Digests are hex: their letter case carries no meaning.
    if (base::ToLower(sha256) != got)
      return base::Errorf("%s SHA256 不匹配: 期望 %s 实得 %s", label, sha256, got);
  }
  return body;
}

// Searches the archive in memory and returns the contents of the first entry whose last path
// component is the wanted name. The entry's directory is ignored and nothing is written to disk.
base::Result<std::string> ExtractSingbox(std::string_view zip, const std::string& os) {
  std::string want = os == "windows" ? "sing-box.exe" : "sing-box";
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // Builds the error before freeing the archive, since the message belongs to the archive. It also
  // does the freeing, so a failing path calls it once and then returns.
  auto fail = [&](const char* what) {
    base::Error e = base::New(archive_error_string(a) ? archive_error_string(a) : what);
    archive_read_free(a);
    return e;
  };
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK)
    return base::Errorf("读 zip: %w", fail("not a zip archive"));
  bool first = true;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry. A failure on the very first header is reported as not
    // being a zip, a later one as a bad entry.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      if (first) return base::Errorf("读 zip: %w", fail("not a zip archive"));
      return fail("bad zip entry");
    }
    first = false;
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    while (!name.empty() && name.back() == '/') name.pop_back();
    // "sing-box-1.14.3-windows-amd64/sing-box.exe" becomes "sing-box.exe". An entry passed over
    // needs no reading, because the next header call skips its data.
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name != want) continue;
    std::string out;
    char buf[1 << 16];
    for (;;) {
      // Zero marks the end of the entry and a negative count an error, in which case the part
      // already read is dropped.
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return fail("read error");
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    archive_read_free(a);
    return out;
  }
  archive_read_free(a);
  return base::Errorf("zip 内未找到 %s", want);
}

// A configured path is returned as it is, without a digest check or a copy, and a missing one is
// an error even when an image is carried.
base::Result<std::string> EnsureSingbox(const std::string& dataDir, const std::string& binPath,
                                        std::string_view image, const std::string& version,
                                        const std::string& url, const std::string& sha256) {
  if (!binPath.empty()) {
    struct stat st {};
    if (::stat(binPath.c_str(), &st) == 0) return binPath;
    return base::Errorf("指定的 sing-box 路径不可用 %q: %w", binPath, pathErr("stat", binPath, errno));
  }
  // Image and download share this target but keep separate stamps. After a switch from one to the
  // other and back, the old stamp still matches, and it is the digest check that notices the
  // replaced program.
  std::string target = join(dataDir, execName("sing-box"));
  if (!image.empty()) {
    if (auto err = mkdirAll(dataDir)) return err;
    return fromImage(target, join(dataDir, ".singbox-version"), image, version, 0755);
  }
  std::string u = url.empty() ? defaultSingboxURL(version, "windows", "amd64") : url;
  // With no source at all the call ends here, before the data directory is created.
  if (u.empty()) return base::New("reality 传输需要内嵌 sing-box、singbox_url 或 singbox_bin");
  if (auto err = mkdirAll(dataDir)) return err;
  return fromDownload(target, join(dataDir, ".singbox-src"), u, sha256, "sing-box", "singbox_sha256", true);
}

base::Result<std::string> EnsureBrook(const std::string& dataDir, const std::string& binPath,
                                      std::string_view image, const std::string& version,
                                      const std::string& url, const std::string& sha256) {
  if (!binPath.empty()) {
    struct stat st {};
    if (::stat(binPath.c_str(), &st) == 0) return binPath;
    return base::Errorf("指定的 brook 路径不可用 %q: %w", binPath, pathErr("stat", binPath, errno));
  }
  // Unlike in EnsureSingbox, the directory is made before the source is chosen, so it remains
  // after a refusal.
  if (auto err = mkdirAll(dataDir)) return err;
  std::string target = join(dataDir, execName("brook"));
  if (!image.empty()) return fromImage(target, join(dataDir, ".brook-version"), image, version, 0755);
  std::string u = url;
  if (u.empty() && !version.empty()) u = defaultBrookURL(version);
  if (u.empty())
    return base::New("无内嵌 brook 且无下载地址(brook 版本未知);设 config brook_url 或 brook 本地路径");
  // The last argument turns unpacking off: the brook download is the program itself.
  return fromDownload(target, join(dataDir, ".brook-src"), u, sha256, "brook", "brook_sha256", false);
}

// Uses the same steps as the client's image install, but the target has no ".exe" and there is
// neither a configured path nor a download to turn to.
base::Result<std::string> EnsureServerSingbox(const std::string& dataDir, std::string_view image,
                                              const std::string& version) {
  if (image.empty()) return base::New("this qv build carries no sing-box, so it cannot run a reality or hysteria2 server");
  if (auto err = mkdirAll(dataDir)) return err;
  return fromImage(join(dataDir, "sing-box"), join(dataDir, ".singbox-version"), image, version, 0755);
}

base::Result<std::string> EnsureServerBrook(const std::string& dataDir, std::string_view image,
                                            const std::string& version) {
  if (image.empty()) return base::New("this qv build carries no brook, so it cannot run a brook server");
  if (auto err = mkdirAll(dataDir)) return err;
  return fromImage(join(dataDir, "brook"), join(dataDir, ".brook-version"), image, version, 0755);
}

base::Result<std::string> EnsureWintun(const std::string& dir, std::string_view image,
                                       const std::string& version) {
  if (image.empty()) return std::string();
  // No directory is created here, so dir must exist when there is an image. The mode is 0644
  // because the library is loaded, not executed.
  return fromImage(join(dir, "wintun.dll"), join(dir, ".wintun-version"), image, version, 0644);
}

// EnsureLists takes the name from here too, so a caller that asks only for the path gets the file
// that was seeded.
std::string ChinaDomainPath(const std::string& dir) {
  return join(dir, "china_domain.txt");
}

base::Result<std::pair<std::string, std::string>> EnsureLists(const std::string& dir,
                                                              std::string_view domains,
                                                              std::string_view cidrs) {
  if (auto err = mkdirAll(dir)) return err;
  std::string d = ChinaDomainPath(dir), c = join(dir, "china_cidr4.txt");
  // Existence alone decides, so an edited or even empty list is kept. If the second write fails
  // the first list stays, and the next call fills in what is missing.
  if (!fileExists(d))
    if (auto err = atomicWrite(d, domains, 0644)) return err;
  if (!fileExists(c))
    if (auto err = atomicWrite(c, cidrs, 0644)) return err;
  return std::make_pair(d, c);
}

}  // namespace qv::provision
