#pragma once
// Trying a server link before it is written anywhere: a temporary transport exactly as
// the Core would run it, watched until it is healthy or a time limit passes.
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace qv::setup {

// The outside programs a configuration names (`singbox_bin`, `brook`): a probe through them
// checks the very transport the Core will start. Empty: the images the executable carries.
struct ProbePrograms {
  std::string SingboxBin;
  std::string BrookBin;
};

// The transport's last measured latency in milliseconds, or why it never came up.
base::Result<int64_t> ProbeServer(const std::string& dataDir, const std::string& link, const std::string& target,
                                  base::Duration limit, const ProbePrograms& programs = {});

// The programs named by the configuration at path; none when it is missing or unreadable
// (the probe then uses the carried images, as a first setup does).
ProbePrograms ConfiguredProbePrograms(const std::string& path);

}  // namespace qv::setup
