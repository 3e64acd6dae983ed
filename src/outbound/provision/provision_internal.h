#pragma once
// The provisioning steps one by one, for the package and its tests.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::provision {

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

}  // namespace qv::provision
