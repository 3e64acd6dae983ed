#include "cli/cli/version.h"

#include "base/format.h"
#include "cli/build_info.h"

namespace qv::cli {

std::string VersionTextOf(const std::string& commit, const std::string& buildTime) {
  if (commit.empty() || commit == "unknown") return kVersion;
  return base::Sprintf("%s (%s, %s)", kVersion, commit, buildTime);
}

std::string VersionText() {
  return VersionTextOf(QV_BUILD_COMMIT, QV_BUILD_TIME);
}

}  // namespace qv::cli
