#pragma once
// The probe policy applied to each transport of a run.
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "core/supervisor/probe.h"

namespace qv::tunnel {
class Tunnel;
}

namespace qv::supervisor {

// Read once per run; a broken file is logged and gives the defaults.
ProbeSettings loadProbeSettings(const std::string& path);

// The steady interval for the given settings and egress device function (may be empty).
base::Duration probeEveryFor(const std::string& metered, const std::function<std::string()>& device);

void applyProbePolicy(tunnel::Tunnel* t, const std::string& metered, bool legacy,
                      std::function<std::string()> device);

bool meteredInterface(const std::string& name);
// The adapter of the physical default route, or empty (asked under a 2 s deadline).
std::string physicalEgressDevice();
inline base::Duration udpProbeEvery() {
  return base::Duration::zero();
}

}  // namespace qv::supervisor
