#pragma once
// The server bypass's own pieces, for the package and its tests.
#include <map>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "core/bypass/bypass.h"

namespace qv::bypass {

// The links with every in-use link marked required; in-use links missing from the list are
// appended (required) once.
std::vector<BypassLink> unionRequired(const std::vector<BypassLink>& links,
                                      const std::vector<std::string>& inUse);

// Every address of the table, unmapped, once each, ascending (IPv4 before IPv6).
std::vector<base::IPAddr> flattenServerAddrs(const ServerTable& table);
// Whether both lists hold the same texts the same number of times, in any order.
bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A literal address as it is (unmapped); else the resolver's full answer when it gives
// one, else its single answer (unmapped). Errors are the resolver's.
ResolveAllFunc resolveAll(Resolver r);

}  // namespace qv::bypass
