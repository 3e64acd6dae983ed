#include "support/guardian_service.h"

#include "platform/scm/scm.h"

namespace qv::testing {

base::Error DefineGuardianService(const std::string& exe, const std::string& config) {
  platform::scm::Config c;
  c.binaryPathName =
      "\"" + exe + "\" guardian --config \"" + config + "\" --log-file C:\\ProgramData\\qv\\qv-guard.err.log";
  c.startType = platform::scm::StartType::kAuto;
  return platform::scm::CreateService("qv", c);
}

base::Error StartGuardianService(const std::string& exe, const std::string& config) {
  if (auto e = DefineGuardianService(exe, config)) return e;
  return platform::scm::StartService("qv");
}

}  // namespace qv::testing
