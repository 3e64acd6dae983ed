#include "cli/cli/version.h"

#include "cli/build_info.h"

#include <fmt/format.h>

namespace qv::cli {

std::string VersionText() {
  std::string commit = QV_BUILD_COMMIT;
  if (commit.empty()) return kVersion;
  return fmt::format("{} ({}, {})", kVersion, commit, QV_BUILD_TIME);
}

}  // namespace qv::cli
