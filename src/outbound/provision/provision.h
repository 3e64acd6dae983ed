#pragma once
// Puts the outside transport programs in place before a transport starts: a configured
// path, the executable's carried image (written once, kept until the image changes), or a
// download checked against the configured SHA-256. Also seeds the China lists.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv::provision {

base::Result<std::string> EnsureSingbox(const std::string& dataDir, const std::string& binPath,
                                        std::string_view image, const std::string& version,
                                        const std::string& url, const std::string& sha256);
base::Result<std::string> EnsureBrook(const std::string& dataDir, const std::string& binPath,
                                      std::string_view image, const std::string& version,
                                      const std::string& url, const std::string& sha256);
// On a Linux server: <dir>/sing-box or <dir>/brook (no suffix) from the carried image,
// reused while its marker matches; a build that carries no image is refused (a server
// never downloads).
base::Result<std::string> EnsureServerSingbox(const std::string& dataDir, std::string_view image,
                                              const std::string& version);
base::Result<std::string> EnsureServerBrook(const std::string& dataDir, std::string_view image,
                                            const std::string& version);
// An empty path and success when there is no image.
base::Result<std::string> EnsureWintun(const std::string& dir, std::string_view image,
                                       const std::string& version);
// Writes each list only where no file exists yet; returns the domain and CIDR list paths.
base::Result<std::pair<std::string, std::string>> EnsureLists(const std::string& dir,
                                                              std::string_view domains,
                                                              std::string_view cidrs);
std::string ChinaDomainPath(const std::string& dir);

extern const base::Error ErrDataDirHint;

}  // namespace qv::provision
