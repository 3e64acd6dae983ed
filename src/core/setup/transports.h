#pragma once
// The settings of config.yaml written outside the server list: the transport links
// (`server` or `transports`, with `udp.transport`), the UDP mode and router mode.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::setup {

struct OldTransports {
  std::string Server;
  std::vector<std::string> Transports;
  std::string UDP;
};

// The old values come back with every result, empty where the failure came before they were read.
std::pair<OldTransports, base::Error> UpdateTransports(const std::string& path, const std::vector<std::string>& links,
                                                       const std::string& udp);
// True when the file had to change (also beside an error of the write).
std::pair<bool, base::Error> SetUDPMode(const std::string& path, const std::string& mode);
base::Result<std::string> UDPMode(const std::string& path);
// The UDP link's host and true when the UDP link was left on the old server's host.
std::pair<std::string, bool> StaleUDPTransport(const std::string& oldServer, const std::string& oldUDP,
                                               const std::string& newMain);
base::Error SetRouterMode(const std::string& path, const std::vector<std::string>& networks);

}  // namespace qv::setup
