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
#include "model/tristate/tristate.h"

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

// ---- the Guardian's collection ----

// What the Core answers to a probe of one address.
struct ProbeOutcome {
  bool Reachable = false;
  int64_t RTTMS = 0;
  std::string Error;
  std::string ErrorCode;
};

// The outside observations of a collection, each replaceable. An empty Service or Dial
// falls back to the live one; an empty Probe, Platform, DirectEgress, TunnelHealthy or
// BypassRoutes leaves its fact empty.
struct DoctorCollectorDeps {
  std::function<base::Result<ProbeOutcome>(const base::Context&, const std::string& host, int port)> Probe;
  std::function<std::vector<doctor::Check>(const base::Context&)> Platform;
  std::function<std::vector<doctor::Check>(const base::Context&)> Service;
  std::function<base::Error(const base::Context&, const std::string& path)> Dial;
  std::function<tristate::Tristate(const base::Context&)> DirectEgress;
  TunnelHealthFunc TunnelHealthy;
  std::function<std::optional<doctor::BypassRoutesFact>(const base::Context&)> BypassRoutes;
  std::string Sock;  // the Core's control socket; C:\ProgramData\qv\qv.sock when empty

  std::string SockPath() const;
};

// Every fact the Guardian can see of the configuration at the path, in a fixed order; no
// observation that fails stops the others (its failure is text in its fact).
doctor::Facts CollectDoctorFactsWith(const base::Context& ctx, const std::string& configPath,
                                     const guardianapi::Status& status, const DoctorCollectorDeps& deps);
// The collection with the live observations of the Core's socket.
doctor::Facts CollectDoctorFacts(const base::Context& ctx, const std::string& configPath,
                                 const guardianapi::Status& status);
DoctorCollectorDeps LiveDoctorDeps(const std::string& sock);

// The three service lines from the service's definition and whether the Guardian runs.
std::vector<doctor::Check> LiveServiceChecks(const base::Context& ctx);
// One connection to the socket (500 ms to connect), closed at once.
base::Error DialControlSocket(const base::Context& ctx, const std::string& path);
// The Core's status report and the direct-egress observation.
doctor::TrafficFact GuardianTrafficFact(const base::Context& ctx, const std::string& sock,
                                        const std::function<tristate::Tristate(const base::Context&)>& directEgress);
// The "probe" line of the server link: "tcp host:port" (an IPv6 host not bracketed).
doctor::Check DoctorProbeCheck(
    const base::Context& ctx, const std::string& serverLink,
    const std::function<base::Result<ProbeOutcome>(const base::Context&, const std::string&, int)>& probe);
// Nothing on this platform.
std::optional<doctor::BypassRoutesFact> DoctorBypassRoutesFact(const base::Context& ctx);

}  // namespace qv::doctorfacts
