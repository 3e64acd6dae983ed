#pragma once
// The pieces of DirectDialer, for the package and its tests.
#include <cstdint>
#include <string>

#include "base/netaddr.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::winplat {

// The per-socket hook of a direct dialer with the two interface indexes fixed: what
// DirectDialer installs.
netconn::SocketControl unicastInterfaceHook(uint32_t v4Index, uint32_t v6Index);

// The value the IPv4 unicast-interface option takes: the index in network byte order.
uint32_t unicastIfV4Value(uint32_t index);

// The interface index the IP Helper picks towards addr (IPv4-mapped asked as IPv4); 0
// when the query fails.
uint32_t bestInterfaceIndex(const base::IPAddr& addr);

// A valid address that is neither IPv4 nor IPv4-mapped; text that does not parse is not.
bool addrIsV6(const std::string& host);

}  // namespace qv::winplat
