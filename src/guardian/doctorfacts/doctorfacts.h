#pragma once
// Doctor facts that the Guardian, its tunnel watch and the command-line doctor make alike:
// why a tunnel the Core reports down is down (a direct probe of the server, through the
// Core's socket), and where this machine stands in a fleet.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/coreapi/coreapi.h"
#include "diag/doctor/doctor.h"
#include "guardian/guardianapi/types.h"

namespace qv::doctorfacts {

// Whether the Core's main tunnel is healthy, or why the Core could not be asked.
using TunnelHealthFunc = std::function<base::Result<bool>(const base::Context&)>;
// A direct dial of host:port; an error when no probe result could be had.
using ProbeFunc = std::function<base::Result<coreapi::ProbeResult>(const base::Context&,
                                                                   const std::string& host, int port)>;

// Asks health first; only a tunnel the Core reports down is probed, at the first transport
// that answers over TCP. probe may be empty (the fact then says it does not dial).
doctor::TunnelFact DoctorTunnelFact(const base::Context& ctx, const std::vector<std::string>& transports,
                                    const TunnelHealthFunc& healthy, const ProbeFunc& probe);

// The fleet fact of a fleet status answer, or of the error that came instead; none when this
// machine neither runs a fleet nor belongs to one.
std::optional<doctor::FleetFact> DoctorFleetFact(const base::Error& err,
                                                 const guardianapi::FleetResponse& answer);

}  // namespace qv::doctorfacts
