#pragma once
// The package's access layer to the filtering platform: sessions, the provider and
// sublayer that own a rule set, transactions, display data, application identities
// and the wrapping of raw platform errors with the place where they occurred.
// Nothing outside the package uses it; tests do.
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/wfp/wfp.h"

namespace qv::winfw {

namespace wfp = qv::platform::wfp;
using wfp::GUID;
using wfp::HANDLE;

using wtFwpmDisplayData0 = wfp::DisplayData;
using wtFwpmFilterCondition0 = wfp::FilterCondition;
using wtFwpConditionValue0 = wfp::Value;
using wtFwpByteArray16 = std::array<uint8_t, 16>;

// The fixed identity of one floor; equal only when all four fields are equal.
struct floorKeys {
  GUID provider;
  GUID sublayer;
  GUID filterBase;
  std::string name;
  bool operator==(const floorKeys&) const = default;
};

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
base::Error ensureFloorBase(HANDLE session, const floorKeys& keys);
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

}  // namespace qv::winfw
