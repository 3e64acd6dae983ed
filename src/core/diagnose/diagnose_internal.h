#pragma once
// The diagnosis's address form, for the package and its tests.
#include <string>

#include "base/error.h"

namespace qv::diagnose {

// "host:port" of the link's server, an IPv6 host in brackets.
base::Result<std::string> serverDialAddress(const std::string& link);

}  // namespace qv::diagnose
