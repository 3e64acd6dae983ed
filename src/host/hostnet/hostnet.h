#pragma once
// The host's own network under the TUN adapter: the physical default route, route
// lookups, and whether a direct connection must be pinned to the physical interface so
// that it does not loop back into the tunnel.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "host/hostnet/private_cidrs.h"

namespace qv::hostnet {

inline const base::Error ErrNoRouteToDestination = base::New("no route to destination");
// The table holds no route for the address: platforms that can tell say so; this one never does.
inline const base::Error ErrRouteNotInTable = base::New("route not in table");

struct DefaultRoute {
  base::IPAddr Gateway;
  uint64_t LUID = 0;
};

// The IPv4 default route with a real gateway and the lowest interface-plus-route metric.
base::Result<DefaultRoute> PhysicalDefaultRouteLUID();
// The same choice among the IPv6 default routes (::/0); none when the machine has no IPv6
// way out. Only a failure to read the table is an error.
base::Result<std::optional<DefaultRoute>> PhysicalDefaultRouteV6LUID();

struct PhysicalRoute {
  std::string Gateway;    // usual text form
  std::string Interface;  // the interface's friendly name
};
base::Result<PhysicalRoute> PhysicalDefaultRoute(const base::Context& ctx);

// What a route lookup tells; only the interface name is known on this platform.
struct RouteInfo {
  std::string Interface;
  std::string Gateway;
  std::string Source;
};
// The interface the best route towards address leaves by. is_ipv6 is not used: the family
// comes from the address.
base::Result<RouteInfo> LookupRoute(const base::Context& ctx, std::string_view address, bool is_ipv6);
// The route a socket bound to the named interface would get. This platform has no scoped
// table to ask: it always fails with "bound route lookup is only implemented on darwin and linux".
base::Result<RouteInfo> LookupBoundRoute(const base::Context& ctx, std::string_view address,
                                         std::string_view iface);

// "host:port" or a bare host: yes for a public unicast address.
bool ShouldBindToDevice(std::string_view address);
// As ShouldBindToDevice, and a CGNAT destination too while no local interface holds a CGNAT address.
bool SingleTableShouldBind(std::string_view address, const std::function<bool()>& cgnat_held);
// Whether a local interface holds a 100.64.0.0/10 address; answers are kept for 2 s.
bool CGNATHeldByAnInterface();

// Whether a dial error means the packet never left this machine: network or host
// unreachable, permission denied or address not available, as errno values or as the
// Windows socket errors 10051, 10065, 10013 and 10049 (platform::SysError in the chain).
bool DialFailedBeforeLeavingThisMachine(const base::Error& err);

// There is no diagnostics dialer pinned to the physical interface on this platform.
base::Error PhysicalInterfaceDialer();

// The quarters of the IPv4 and IPv6 address space, new lists on every call.
std::pair<std::vector<std::string>, std::vector<std::string>> Blocking();

namespace internal {
// Forgets the cached CGNAT answer (tests that change the machine's interfaces).
void ResetCGNATCache();
}  // namespace internal

}  // namespace qv::hostnet
