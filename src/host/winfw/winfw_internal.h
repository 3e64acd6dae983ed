#pragma once
// The package's own layers under winfw.h, for its sources and its tests only: the access
// layer to the filtering platform (sessions, the provider and sublayer that own a rule set,
// transactions, display data, application identities, the wrapping of raw platform errors
// with the place where they occurred) and the floor and DNS-leak code built on it.
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "host/winfw/floor.h"
#include "platform/wfp/wfp.h"

namespace qv::winfw {

using wfp::HANDLE;

using wtFwpmDisplayData0 = wfp::DisplayData;
using wtFwpmFilterCondition0 = wfp::FilterCondition;
using wtFwpConditionValue0 = wfp::Value;
using wtFwpByteArray16 = std::array<uint8_t, 16>;

// A rule set's provider and sublayer registered under fresh keys.
struct baseObjects {
  GUID provider;
  GUID filters;
};

// The four layers every rule set covers, always in this order.
inline constexpr GUID kLayers[4] = {
    wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
    wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
    wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6,
    wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
};

// ---- one wrapper per procedure: no error for 0, else the raw code as a SystemError ----

base::Error fwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, const void* authIdentity,
                            const wfp::Session* session, HANDLE* engine);
base::Error fwpmEngineClose0(HANDLE engine);
base::Error fwpmTransactionBegin0(HANDLE engine, uint32_t flags);
base::Error fwpmTransactionCommit0(HANDLE engine);
base::Error fwpmTransactionAbort0(HANDLE engine);
base::Error fwpmProviderAdd0(HANDLE engine, const wfp::Provider* provider, const void* sd);
base::Error fwpmSubLayerAdd0(HANDLE engine, const wfp::SubLayer* subLayer, const void* sd);
base::Error fwpmFilterAdd0(HANDLE engine, const wfp::Filter* filter, const void* sd, uint64_t* id);
base::Error fwpmGetAppIdFromFileName0(const char16_t* fileName, wfp::ByteBlob** appId);
void fwpmFreeMemory0(wfp::ByteBlob** p);

// Any procedure that returns its error code as its result.
template <class Proc, class... Args>
base::Error fwpmCall(Proc proc, Args... args) {
  return wfp::CodeError(proc(args...));
}

// ---- sessions and base objects ----

base::Result<HANDLE> openFloorSession(uint32_t flags);
base::Result<HANDLE> createWfpSession();
base::Error ensureFloorBase(HANDLE session, const FloorKeys& keys);
base::Result<baseObjects> registerBaseObjects(HANDLE session);

// Either every change fn makes becomes visible at once, or none does.
base::Error runTransaction(HANDLE session, const std::function<base::Error(HANDLE)>& fn);

base::Result<wtFwpmDisplayData0> createWtFwpmDisplayData0(std::string_view name,
                                                          std::string_view description);

// ---- application identities ----

struct AppIDFree {
  void operator()(wfp::ByteBlob* p) const { fwpmFreeMemory0(&p); }
};
// The identity blob, released through fwpmFreeMemory0 when it goes out of scope.
using AppID = std::unique_ptr<wfp::ByteBlob, AppIDFree>;

base::Result<AppID> getCurrentProcessAppID();
base::Result<AppID> getAppIDFromFile(std::string_view path);

// ---- errors ----

// A raw platform error becomes "Firewall error at <file>:<line>: <message>" (the
// code stays reachable); any other error, one already wrapped included, is returned unchanged.
base::Error wrapErr(const base::Error& err, std::source_location where = std::source_location::current());

// ---- the floors and the DNS-leak block ----

// The key of the floor's filter number i: filterBase with its last two bytes set to i.
GUID filterKey(const FloorKeys& keys, uint16_t i);

base::Error installFloor(const std::vector<base::IPPrefix>& prefixes, bool lifeline, const FloorKeys& keys);
base::Error removeFloor(const FloorKeys& keys);
base::Error ensureLifeline();
base::Error deleteFloorFilters(HANDLE session, const FloorKeys& keys);
base::Error addFloorFilters(HANDLE session, const std::vector<base::IPPrefix>& prefixes,
                            const FloorKeys& keys);
base::Error addFloorFilter(HANDLE session, const std::optional<GUID>& key, uint8_t weight,
                           const std::vector<wtFwpmFilterCondition0>& conditions, uint32_t action,
                           std::string_view displayName, const FloorKeys& keys, const GUID& layer);
base::Error fwpmDeleteByKey(HANDLE session, uint32_t (*proc)(HANDLE, const GUID*), const GUID& key);

base::Error permitAppID(HANDLE session, const baseObjects& base, uint8_t weight, std::string_view exePath);
base::Error permitTunInterface(HANDLE session, const baseObjects& base, uint8_t weight, uint64_t luid);
base::Error blockDNS(const std::vector<base::IPAddr>& servers, HANDLE session, const baseObjects& base,
                     uint8_t allowWeight, uint8_t denyWeight);
void DisableFirewall();

}  // namespace qv::winfw
