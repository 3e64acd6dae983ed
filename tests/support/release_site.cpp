/*
 * Builds a throwaway release tree on disk and serves it over HTTPS from a Python child process,
 * which reads the same folder that the publishing methods write to. Publishing turns assets into a
 * JSON manifest, signs its exact bytes with the openssl program and writes packages, manifest and
 * signature under the served folder. Files can be written before or after the server starts, but
 * the base address and client environment need the port and certificate that a successful Start
 * sets.
 */
#include "support/release_site.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_ca.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// The pid separates processes and the counter separates calls within one; clearing first removes
// what an earlier process with the same pid left behind.
std::string tempDir(const std::string& what) {
  static int n = 0;
  fs::path p = fs::temp_directory_path() / ("qv-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// The temporary stream closes at the end of its statement, so the bytes are flushed before a
// program started next reads the file.
void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  ProgramOptions o;
  o.cwd = cwd;
  std::vector<std::string> a = argv;
  // RunProgram uses execve, which does not search PATH, so a bare "tar" becomes "/usr/bin/tar".
  if (a[0].find('/') == std::string::npos) a[0] = "/usr/bin/" + a[0];
  auto r = RunProgram(a, o);
  return r.status == 0;
}

}  // namespace

std::string TestReleaseKeyPath() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/release/test-release-key.pem";
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    // High half first: byte 0xaf gives 10 then 15, so "af".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

ReleaseSite::ReleaseSite() {
  work_ = tempDir("release-site");
  dir_ = work_ + "/www";
  fs::create_directories(dir_ + "/releases");
}

ReleaseSite::~ReleaseSite() {
  Stop();
  fs::remove_all(work_);
}

bool ReleaseSite::Start(const std::string& host, const std::string& ns) {
  host_ = host;
  TestCA ca = MakeTestCA(work_, {host, "localhost"});
  if (ca.CAFile.empty()) return false;
  ca_ = ca.CAFile;
  cert_ = ca.CertFile;
  key_ = ca.KeyFile;
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/support/release_site.py";
  ProgramStart how;
  how.errorsToOutput = true;
  // With -u Python does not buffer its output, so the port line reaches the log while the server
  // keeps running.
  std::vector<std::string> argv = {"python3", "-u", script, dir_, cert_, key_, host};
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  if (!server_.Start(argv, work_ + "/server.log", how)) return false;
  std::string line = server_.NextLine(std::chrono::seconds(20));
  // The first line must be the port; an error text or an empty line after the time-out reads as 0,
  // which fails the start.
  port_ = std::atoi(line.c_str());
  return port_ > 0;
}

void ReleaseSite::Stop() {
  if (server_.pid() > 0) server_.Kill(SIGKILL);
}

std::string ReleaseSite::Base(const std::string& prefix) const {
  return "https://" + host_ + ":" + std::to_string(port_) + "/" + (prefix.empty() ? "" : prefix + "/") +
         "releases";
}

std::vector<std::string> ReleaseSite::Env(const std::string& prefix) const {
  return {"QV_TEST_RELEASE_BASE=" + Base(prefix), "SSL_CERT_FILE=" + ca_};
}

void ReleaseSite::WriteFile(const std::string& rel, const std::string& bytes) { writeBytes(dir_ + "/" + rel, bytes); }

std::string ReleaseSite::Sign(const std::string& bytes) const {
  // Both files sit beside the served folder, not in it, and each call reuses them, so calls on one
  // site must not overlap.
  std::string in = work_ + "/to-sign", out = work_ + "/signature";
  writeBytes(in, bytes);
  run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", TestReleaseKeyPath(), "-in", in, "-out", out});
  return Slurp(out);
}

void ReleaseSite::PublishManifestText(const std::string& tag, const std::string& manifest) {
  WriteFile("releases/" + tag + "/qv-update.json", manifest);
  WriteFile("releases/" + tag + "/qv-update.json.sig", Sign(manifest));
}

void ReleaseSite::Publish(const std::string& tag, const std::string& version, const std::vector<ReleaseAsset>& assets,
                          bool latest) {
  std::ostringstream m;
  m << "{\n  \"version\": \"" << version << "\",\n  \"assets\": [";
  for (size_t i = 0; i < assets.size(); i++) {
    const ReleaseAsset& a = assets[i];
    // Only a negative size means the real one: 0 is stated as 0.
    m << (i ? "," : "") << "\n    {\"platform\": \"" << a.Platform << "\", \"name\": \"" << a.Name
      << "\", \"sha256\": \"" << (a.SHA256.empty() ? Sha256Hex(a.Bytes) : a.SHA256)
      << "\", \"size\": " << (a.Size >= 0 ? a.Size : static_cast<int64_t>(a.Bytes.size())) << "}";
    // The real bytes are written even when the manifest states another hash or size, so a test can
    // publish a mismatch.
    WriteFile("releases/" + tag + "/" + a.Name, a.Bytes);
  }
  m << "\n  ]\n}\n";
  PublishManifestText(tag, m.str());
  // Written last, so the tag it names already has its manifest, signature and packages.
  if (latest) WriteFile("releases/latest.txt", tag + "\n");
}

std::string MakeZip(const std::map<std::string, std::string>& entries) {
  std::string d = tempDir("zip");
  std::vector<std::string> argv = {"zip", "-q", "-r", "-D", d + "/out.zip"};
  for (const auto& [name, bytes] : entries) {
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(d + "/in/" + name);
    } else {
      writeBytes(d + "/in/" + name, bytes);
    }
  }
  // Folders are stored as entries of their own; files by their path.
  argv = {"zip", "-q", "-r", d + "/out.zip", "."};
  // Run from inside the folder, so entry names are relative to it.
  run(argv, d + "/in");
  std::string out = Slurp(d + "/out.zip");
  fs::remove_all(d);
  return out;
}

std::string MakeTarGz(const std::map<std::string, std::string>& entries) {
  std::string d = tempDir("tar");
  // Made up front so that tar has a folder to enter even without entries.
  fs::create_directories(d + "/in");
  for (const auto& [name, bytes] : entries) {
    fs::create_directories(fs::path(d + "/in/" + name).parent_path());
    // Only a leading "->" counts: "->../x" links to "../x", whether or not that exists.
    if (bytes.rfind("->", 0) == 0)
      fs::create_symlink(bytes.substr(2), d + "/in/" + name);
    else
      writeBytes(d + "/in/" + name, bytes);
  }
  run({"tar", "-czf", d + "/out.tgz", "-C", d + "/in", "."});
  std::string out = Slurp(d + "/out.tgz");
  fs::remove_all(d);
  return out;
}

}  // namespace qv::testing
