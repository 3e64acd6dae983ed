#pragma once
// release.json: what one installed version of the program is (its version, platform and the
// SHA-256 digests of its files).
#include <map>
#include <string>

#include "base/error.h"

namespace qv::release {

struct Info {
  int SchemaVersion = 0;
  std::string Version;
  std::string Platform;                       // "windows/amd64"
  std::map<std::string, std::string> Assets;  // file name -> hexadecimal SHA-256

  // The platform must be exactly system + "/" + architecture.
  base::Error MatchesPlatform(const std::string& system, const std::string& arch) const;
  // The named file's bytes must have the recorded digest.
  base::Error VerifyAsset(const std::string& name, const std::string& bytes) const;
};

// A strict reading: unknown keys, a schema other than 1, empty fields and digests that are
// not 32 bytes of hexadecimal are refused.
base::Result<Info> Parse(const std::string& bytes);
// Reads the file (its read error unwrapped) and parses it.
base::Result<Info> Load(const std::string& path);

}  // namespace qv::release
