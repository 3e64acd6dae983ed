#pragma once
// The protection state as the host and the Core show it from the outside, independent of
// what the Guardian believes: six three-valued items, each with the probe error that left
// it unknown.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "model/tristate/tristate.h"

namespace qv::observe {

using tristate::Tristate;

// The item names, in their fixed order.
inline constexpr const char* kItems[] = {"capture_ok",  "barrier_present", "dns_managed",
                                         "core_socket", "tunnel_healthy",  "direct_egress"};
// One address in each half of the IPv4 space.
inline constexpr const char* kCaptureProbes[] = {"1.1.1.1", "129.1.1.1"};

struct ObserveError {
  std::string Item;
  std::string Err;
};

struct ObservedState {
  base::Time ObservedAt = base::ZeroTime();
  std::string CaptureInterface;
  Tristate CaptureOK;
  Tristate BarrierPresent;
  std::vector<std::string> DNSServers;
  Tristate DNSManaged;
  Tristate CoreSocket;
  Tristate TunnelHealthy;
  Tristate DirectEgressOK;
  std::vector<ObserveError> Errors;
  std::vector<std::string> NotApplicable;

  // The items that are unknown and not marked not applicable, in item order.
  std::vector<std::string> UnobservableItems() const;
  bool NotApplicableItem(const std::string& item) const;
  base::Json ToJSON() const;
};

struct RouteAnswer {
  std::string Interface;
  bool Blocking = false;
};

// What one observation asks; any may be absent, and its items then stay unknown.
struct Deps {
  std::function<base::Result<std::string>()> TunName;
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> BarrierPrefixes;
  std::function<base::Result<RouteAnswer>(const base::Context&, const std::string& address, bool)>
      LookupRoute;
  struct DNSAnswer {
    std::vector<std::string> Servers;
    bool Managed = false;
  };
  std::function<base::Result<DNSAnswer>(const base::Context&)> InspectDNS;
  std::function<base::Result<bool>()> CoreTunnelHealthy;
  std::function<base::Result<Tristate>(const base::Context&)> ProbeDirectEgress;
  std::function<base::Time()> Now;
  std::vector<std::string> NotApplicable;
  // Where the route lookup cannot tell a blocking route, whether the barrier's firewall floor
  // is in place answers for it; absent: the route lookup's flag.
  std::function<base::Result<bool>()> FloorPresent;
};

// Runs the probes in order: capture, barrier with direct egress, DNS, Core. Never fails:
// a failed probe leaves its item unknown and an error entry.
ObservedState Observe(const base::Context& ctx, const Deps& deps);

// The direct-egress probe alone; unknown when the item is not applicable.
Tristate DirectEgress(const base::Context& ctx, const Deps& deps);

// The live dependencies of this platform for the Core's control socket. The Core's runtime
// state is fetched once per value, on first need, with the runtime client's own limits.
Deps LiveDeps(const std::string& coreSocketPath);

// The DNS dependency's error on a platform without DNS management.
base::Error UnsupportedDNSError(const std::string& reason);

// The address a route lookup asks for to learn where a prefix is routed.
std::string ProbeAddress(const std::string& prefix);

// A contradiction between what the Guardian believes and what was observed.
struct Divergence {
  std::string Field;
  std::string Believed;
  std::string Observed;
  std::string Note;
};

struct MaintenanceHold {
  std::string Reason;
  base::Time ExpiresAt = base::ZeroTime();
};

std::vector<Divergence> Diverge(const std::string& desired, const std::optional<MaintenanceHold>& hold,
                                const std::string& protection, const std::string& phase,
                                const std::string& lastError, const ObservedState& observed);

}  // namespace qv::observe
