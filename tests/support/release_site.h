#pragma once
// A release site of the test's own: an HTTPS server (tests/support/release_site.py) with a
// certificate from a test CA, on loopback or in a network namespace, and releases published
// into it with manifests signed by the test release key.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace qv::testing {

struct ReleaseAsset {
  std::string Platform = "windows/amd64";
  std::string Name = "qv-windows-amd64.zip";
  std::string Bytes;  // the package
  // Overrides of what the manifest states; empty or negative keep the truth.
  std::string SHA256;
  int64_t Size = -1;
};

class ReleaseSite {
 public:
  ReleaseSite();
  ~ReleaseSite();
  // Serves on host (an IPv4 address, 127.0.0.1 unless given), inside the namespace ns when given.
  bool Start(const std::string& host = "127.0.0.1", const std::string& ns = "");
  void Stop();
  // https://<host>:<port>/releases, with a misbehaviour prefix when given ("__status/404").
  std::string Base(const std::string& prefix = "") const;
  // The certificate authority's file (SSL_CERT_FILE for a client).
  const std::string& CAFile() const { return ca_; }
  // Environment entries that point a test program at this site.
  std::vector<std::string> Env(const std::string& prefix = "") const;
  const std::string& Dir() const { return dir_; }
  std::string ServerLog() const { return server_.Output(); }

  // Writes <tag>/qv-update.json (version and assets, or the given text), its signature and the
  // packages; latest.txt names the tag when latest is set.
  void Publish(const std::string& tag, const std::string& version, const std::vector<ReleaseAsset>& assets,
               bool latest = true);
  void PublishManifestText(const std::string& tag, const std::string& manifest);
  void WriteFile(const std::string& rel, const std::string& bytes);
  // The signature of bytes by the test release key (64 raw bytes).
  std::string Sign(const std::string& bytes) const;

 private:
  std::string dir_, work_, ca_, cert_, key_, host_ = "127.0.0.1";
  Program server_;
  int port_ = 0;
};

// A zip holding the entries (name -> bytes), made by Debian's zip; names ending "/" are folders.
std::string MakeZip(const std::map<std::string, std::string>& entries);
// A tar.gz made by Debian's tar; a value starting "->" makes a symbolic link to the rest.
std::string MakeTarGz(const std::map<std::string, std::string>& entries);
// The test release key's private half (PEM) and public half (base64).
std::string TestReleaseKeyPath();
std::string Sha256Hex(const std::string& bytes);

}  // namespace qv::testing
