#pragma once
// The steps of the health check, for the package and its tests.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardian/health/health.h"

namespace qv::health {

// One read of /v0/runtime that gives up as soon as ctx ends.
base::Result<RuntimeState> fetchRuntimeState(const base::Context& ctx, const std::string& socketPath);
base::Error validateRuntimeState(const HealthTarget& target, bool dnsInsideTUN, const RuntimeState& s);
base::Error validateRuntimeBypass(const std::vector<std::string>& bypass);
base::Result<std::string> loopbackSOCKSAddr(const std::string& addr);
base::Error probeSOCKSTransport(const base::Context& ctx, const std::string& socksAddr,
                                const std::string& probeAddr);

}  // namespace qv::health
