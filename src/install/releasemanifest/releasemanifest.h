#pragma once
// The signed release manifest and the release-site tags. Nothing of a manifest is read before
// its detached Ed25519 signature has been checked against the release key the program carries.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::releasemanifest {

struct Asset {
  std::string Platform;  // "windows/amd64", "linux/<arch>"
  std::string Name;      // the package's file name in the release folder
  std::string SHA256;    // 64 hexadecimal digits
  int64_t Size = 0;
};

struct Manifest {
  std::string Version;  // as written, untrimmed
  std::vector<Asset> Assets;
  std::vector<Asset> Packages;  // validated like Assets; looked up by nobody
};

// Checks the signature over the exact manifest bytes, then decodes (unknown keys refused at
// every level, one object only) and validates. An empty Manifest with every error.
base::Result<Manifest> ParseAndVerify(const std::string& manifest, const std::string& signature,
                                      const std::string& publicKeyBase64);
// The per-list rules; platforms are unique within one list.
base::Error ValidateAssets(const std::vector<Asset>& assets);
// The first entry of Assets whose platform equals the text exactly.
base::Result<Asset> FindAsset(const Manifest& m, const std::string& platform);

// A release tag: "v", a digit, then up to 62 of [0-9A-Za-z.+-], and no "..".
bool ValidTag(const std::string& tag);
// The tag that latest.txt names (white space around it allowed).
base::Result<std::string> ParseLatestTag(const std::string& content);

}  // namespace qv::releasemanifest
