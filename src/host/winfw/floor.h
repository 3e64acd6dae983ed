#pragma once
// The floor code behind EnableCrashFloor and InstallBarrier, and the DNS-leak
// block's pieces; for the package and its tests.
#include <optional>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "host/winfw/access.h"

namespace qv::winfw {

// These values are stored in the engine and must never change: any version finds and
// removes a floor that another version or an earlier process installed.
inline const floorKeys crashFloorKeys{
    wfp::Guid("6278A1C3-5B0E-4D2F-9A41-B80C2F7E0000"),
    wfp::Guid("6278A1C3-5B0E-4D2F-9A41-B80C2F7E0001"),
    wfp::Guid("6278A1C3-5B0E-4D2F-9A41-B80C2F7F0000"),
    "qv crash floor",
};
inline const floorKeys barrierKeys{
    wfp::Guid("6278A1C4-5B0E-4D2F-9A41-B80C2F7E0000"),
    wfp::Guid("6278A1C4-5B0E-4D2F-9A41-B80C2F7E0001"),
    wfp::Guid("6278A1C4-5B0E-4D2F-9A41-B80C2F7F0000"),
    "qv guardian barrier",
};

// The key of the floor's filter number i: filterBase with its last two bytes set to i.
GUID filterKey(const floorKeys& keys, uint16_t i);

base::Error installFloor(const std::vector<base::IPPrefix>& prefixes, bool lifeline, const floorKeys& keys);
base::Error removeFloor(const floorKeys& keys);
base::Error ensureLifeline();
base::Error deleteFloorFilters(HANDLE session, const floorKeys& keys);
base::Error addFloorFilters(HANDLE session, const std::vector<base::IPPrefix>& prefixes,
                            const floorKeys& keys);
base::Error addFloorFilter(HANDLE session, const std::optional<GUID>& key, uint8_t weight,
                           const std::vector<wtFwpmFilterCondition0>& conditions, uint32_t action,
                           std::string_view displayName, const floorKeys& keys, const GUID& layer);
base::Error fwpmDeleteByKey(HANDLE session, uint32_t (*proc)(HANDLE, const GUID*), const GUID& key);

// Whether this process holds the lifeline / the DNS-leak block.
bool lifelineHeld();
bool dnsLeakHeld();

base::Error permitAppID(HANDLE session, const baseObjects& base, uint8_t weight, std::string_view exePath);
base::Error permitTunInterface(HANDLE session, const baseObjects& base, uint8_t weight, uint64_t luid);
base::Error blockDNS(const std::vector<base::IPAddr>& servers, HANDLE session, const baseObjects& base,
                     uint8_t allowWeight, uint8_t denyWeight);
void DisableFirewall();

}  // namespace qv::winfw
