#pragma once
// The commands meant for agents and scripts: the MCP server, its pairing text, the
// inspection bundle and the capability list.
#include <string>

#include "base/json.h"
#include "cli/cli/app.h"

namespace qv::cli {

// The capability document, built fresh on each call.
base::Json Capabilities();
// The bundle of `inspect`.
base::Json CollectClientInspect(const std::string& configPath, const std::string& target, base::Duration timeout,
                                bool skipProbe);
// The pairing text of `mcp install` for an executable path.
std::string MCPInstallText(const std::string& exe);

base::Error MCPAction(Invocation& inv);
base::Error MCPInstallAction(Invocation& inv);
base::Error InspectAction(Invocation& inv);
base::Error CapabilitiesAction(Invocation& inv);

}  // namespace qv::cli
