#pragma once
// The pieces of the DNS assembly that its tests check on their own.
#include <map>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "core/rundns/rundns.h"

namespace qv::rundns {

// "host:port" with port 53 when none is given, an IPv6 host in brackets; "" stays "".
std::string normalizeDNSServerAddr(const std::string& text);

}  // namespace qv::rundns
