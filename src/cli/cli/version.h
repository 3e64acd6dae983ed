#pragma once
#include <string>

namespace qv::cli {

// The runtime version: the Guardian and the Core must report the same text.
inline constexpr const char* kVersion = "v0.5.22";

// What `qv version` prints: the version, with commit and build time when the build carries a commit.
std::string VersionText();

}  // namespace qv::cli
