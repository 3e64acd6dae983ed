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
// An empty path and success when there is no image.
base::Result<std::string> EnsureWintun(const std::string& dir, std::string_view image,
                                       const std::string& version);
// Writes each list only where no file exists yet; returns the domain and CIDR list paths.
base::Result<std::pair<std::string, std::string>> EnsureLists(const std::string& dir,
                                                              std::string_view domains,
                                                              std::string_view cidrs);
std::string ChinaDomainPath(const std::string& dir);

// --- internals, visible for tests ---
base::Error atomicWrite(const std::string& path, std::string_view data, mode_t mode);
base::Error ensureSpace(const std::string& dir, uint64_t need);
base::Error describeWriteError(const std::string& path, const base::Error& err, int errnum);
std::string humanBytes(uint64_t n);
// Free bytes of the partition holding dir, or nothing when unknown (always, on Windows).
extern std::function<std::optional<uint64_t>(const std::string& dir)> statfsFree;
base::Result<std::string> downloadBinary(const std::string& url, const std::string& sha256,
                                         const std::string& label);
std::string execName(const std::string& name);
std::string embedCacheKey(const std::string& version, std::string_view image);
std::string defaultSingboxURL(const std::string& version, const std::string& os, const std::string& arch);
std::string defaultBrookURL(const std::string& version);
base::Result<std::string> extractSingbox(std::string_view zip, const std::string& os);
extern const base::Error ErrDataDirHint;

}  // namespace qv::provision
