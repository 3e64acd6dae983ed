#pragma once
// Test hooks of the sing-box configuration writer.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace qv::singboxout {

// The inbounds every document carries: "socks-in" on the SOCKS address, then "http-in"
// when httpAddr is not empty.
base::Result<nlohmann::json> SocksInbounds(const std::string& socksAddr, const std::string& httpAddr);

}  // namespace qv::singboxout
