/*
 * Turns service manager queries about one fixed service into a yes/no answer and systemctl-style
 * words.
 */
#include "install/install/service_query.h"

#include "platform/scm/scm.h"

namespace qv::install {

namespace {
constexpr const char* kServiceName = "qv";
}

bool WindowsServiceInstalled() {
  // Both queries must succeed; one alone is not enough.
  return platform::scm::QueryServiceConfig(kServiceName).ok() &&
         platform::scm::QueryServiceStatus(kServiceName).ok();
}

std::string WindowsServiceState(std::string_view verb) {
  namespace scm = platform::scm;
  if (verb == "is-active") {
    auto st = scm::QueryServiceStatus(kServiceName);
    // A failed query short-circuits before `st->state` is read, and a start-pending service counts
    // as inactive.
    return st.ok() && st->state == scm::State::kRunning ? "active" : "inactive";
  }
  if (verb == "is-enabled") {
    auto cfg = scm::QueryServiceConfig(kServiceName);
    return cfg.ok() && cfg->startType == scm::StartType::kAuto ? "enabled" : "disabled";
  }
  return "unknown";
}

}  // namespace qv::install
