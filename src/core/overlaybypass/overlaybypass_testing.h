#pragma once
// The relay map reader, for the fuzz target that feeds it downloaded bodies.
#include <string>
#include <string_view>
#include <vector>

namespace qv::overlaybypass {

// The IPv4 node addresses of a relay map document; none for a body that is not one.
std::vector<std::string> TailscaleDERPMapBypassCIDRs(std::string_view body);

}  // namespace qv::overlaybypass
