#pragma once
// Pieces of overlay that its tests reach directly.
#include <functional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "host/overlay/overlay.h"

namespace qv::overlay {

bool tenantPresent(const std::vector<std::string>& iface_names, const std::vector<base::IPAddr>& addrs,
                   const Tenant& t);
// Whether a resolved relay address may be bypassed: a public unicast address.
bool relayAddressUsable(const base::IPAddr& addr);
// The sorted, duplicate-free union of what pick gives for each tenant.
std::vector<std::string> collect(const std::vector<Tenant>& tenants,
                                 const std::function<std::vector<std::string>(const Tenant&)>& pick);

}  // namespace qv::overlay
