#pragma once
// Filtering rules that keep traffic from leaking past the tunnel:
//  - the crash floor: a persistent block of everything but loopback, this program and
//    the permitted prefixes, made inert by the lifeline (permits held by this process's
//    dynamic session) while the Core lives, and in force once it dies;
//  - the Guardian's barrier: the same floor under other keys, with no lifeline;
//  - the DNS-leak block: DNS outside the TUN interface blocked for as long as this
//    process holds it.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::winfw {

// "winfw: too many crash floor filters"
extern const base::Error ErrTooManyFloorFilters;
// "winfw: DNS 泄漏防护已启用"
extern const base::Error ErrDNSLeakActive;

// The most prefixes one floor can permit: 12 + 2 × 32761 = 65534 filters.
inline constexpr size_t kMaxFloorPrefixes = 32761;

base::Error EnableCrashFloor(const std::vector<base::IPPrefix>& prefixes);
base::Error DisableCrashFloor();
base::Error InstallBarrier(const std::vector<base::IPPrefix>& prefixes);
base::Error RemoveBarrier();
// Whether any filter of the Guardian's barrier is in the engine, whoever installed it.
base::Result<bool> BarrierInstalled();

base::Error BlockDNSLeak(uint64_t tunLuid, const std::vector<base::IPAddr>& servers);
void DisableDNSLeak();

}  // namespace qv::winfw
