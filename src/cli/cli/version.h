#pragma once
#include <string>

#include "base/version.h"

namespace qv::cli {

// The runtime version: the Guardian and the Core must report the same text.
using base::kVersion;

// What `qv version` prints: the version, with commit and build time when the build carries a commit.
std::string VersionText();
// The same from given build texts: a commit that is empty or "unknown" gives the version alone.
std::string VersionTextOf(const std::string& commit, const std::string& buildTime);

}  // namespace qv::cli
