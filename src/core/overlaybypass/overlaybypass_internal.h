#pragma once
// The overlay bypass's lists one by one, for the package and its tests.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/overlaybypass/overlaybypass.h"
#include "host/overlay/overlay.h"

namespace qv::overlaybypass {

// Sorted relay prefixes of the tenants; resolve may be empty (fallback lists are used).
std::vector<std::string> overlayRelayBypass(const std::vector<overlay::Tenant>& tenants,
                                            const overlay::Resolve& resolve);

// The vendor's relay nodes as "/32" prefixes, then the control-plane block. Errors:
// "could not fetch the DERP map: %w", "the DERP map returned %d", "could not read the
// DERP map: %w", "the DERP map has no IPv4 nodes". 3 s in all, at most 2 MiB read.
base::Result<std::vector<std::string>> tailscaleDERPBypassCIDRs(const base::Context& ctx,
                                                                const DERPSource& src);
// The 16 control-plane addresses, ascending.
std::vector<std::string> tailscaleControlplaneFallbackCIDRs();
// The built-in relay table (10 entries).
std::vector<std::string> tailscaleBuiltinRelayCIDRs();
// The relay map, or the built-in relay table and control-plane block (26 entries) when it
// cannot be had. Never fails.
std::vector<std::string> tailscaleBootstrapBypassCIDRs(const base::Context& ctx, const DERPSource& src);
// The lists joined in order, first occurrences kept, empty entries dropped.
std::vector<std::string> mergeBypassCIDRs(const std::vector<std::vector<std::string>>& lists);

}  // namespace qv::overlaybypass
