#include "support/guardian_service.h"

#include "platform/scm/scm.h"

namespace qv::testing {

base::Error StartGuardianService(const std::string& exe, const std::string& config) {
  platform::scm::Config c;
  c.binaryPathName =
      "\"" + exe + "\" guardian --config \"" + config + "\" --log-file C:\\ProgramData\\qv\\qv-guard.err.log";
  c.startType = platform::scm::StartType::kAuto;
  if (auto e = platform::scm::CreateService("qv", c)) return e;
  return platform::scm::StartService("qv");
}

}  // namespace qv::testing
