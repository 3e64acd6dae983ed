#pragma once
// The package's own helpers, shared by its files.
#include <mutex>
#include <string>

#include "base/error.h"
#include "guardian/fleetmember/fleetmember.h"
#include "model/config/config.h"

namespace qv::fleetmember {

base::Result<config::Config> ReadConfig(const std::string& configPath);
// False when no reload hook is set or the Core did not take it (logged).
bool MemberReloadCore(const Deps& d);
// The rules as shared-policy.json (the fleet directory made when missing).
base::Error WriteSharedPolicy(const std::string& configPath, const fleet::Rules& rules);
base::Error SaveState(const Deps& d, const std::string& path, const fleetstate::MemberState& st);
// The server-switch lock, tried.
std::unique_lock<std::mutex> TrySwitchLock(const Deps& d);

// Holds the config.yaml edit lock (when there is one) while it lives.
class ConfigEditHold {
 public:
  explicit ConfigEditHold(const Deps& d);

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qv::fleetmember
