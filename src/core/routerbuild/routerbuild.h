#pragma once
// Turns rules and list lines into a routing brain. Touches no file: the Core finds the
// lists and the shared rules and hands them in. Every build makes a complete new Router.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/config/config.h"
#include "model/route/route.h"

namespace qv::routerbuild {

// The user rules, the shared rules, the private ranges, the egress pairs of rules with a
// `via`, and the two China lists. GlobalProxy is left false for the caller to set. Only
// an egress range that does not parse fails the build.
base::Result<std::shared_ptr<route::Router>> Build(const config::Config& cfg,
                                                   const std::vector<std::string>& chinaDomainLines,
                                                   const std::vector<std::string>& chinaCIDRLines);

}  // namespace qv::routerbuild
