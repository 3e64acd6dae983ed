#include "host/winfw/winfw_internal.h"

#include <limits.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/paths/paths.h"

namespace qv::winfw {

base::Error fwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, const void* authIdentity,
                            const wfp::Session* session, HANDLE* engine) {
  return fwpmCall(wfp::FwpmEngineOpen0, serverName, authnService, authIdentity, session, engine);
}
base::Error fwpmEngineClose0(HANDLE engine) {
  return fwpmCall(wfp::FwpmEngineClose0, engine);
}
base::Error fwpmTransactionBegin0(HANDLE engine, uint32_t flags) {
  return fwpmCall(wfp::FwpmTransactionBegin0, engine, flags);
}
base::Error fwpmTransactionCommit0(HANDLE engine) {
  return fwpmCall(wfp::FwpmTransactionCommit0, engine);
}
base::Error fwpmTransactionAbort0(HANDLE engine) {
  return fwpmCall(wfp::FwpmTransactionAbort0, engine);
}
base::Error fwpmProviderAdd0(HANDLE engine, const wfp::Provider* provider, const void* sd) {
  return fwpmCall(wfp::FwpmProviderAdd0, engine, provider, sd);
}
base::Error fwpmSubLayerAdd0(HANDLE engine, const wfp::SubLayer* subLayer, const void* sd) {
  return fwpmCall(wfp::FwpmSubLayerAdd0, engine, subLayer, sd);
}
base::Error fwpmFilterAdd0(HANDLE engine, const wfp::Filter* filter, const void* sd, uint64_t* id) {
  return fwpmCall(wfp::FwpmFilterAdd0, engine, filter, sd, id);
}
base::Error fwpmGetAppIdFromFileName0(const char16_t* fileName, wfp::ByteBlob** appId) {
  return fwpmCall(wfp::FwpmGetAppIdFromFileName0, fileName, appId);
}
void fwpmFreeMemory0(wfp::ByteBlob** p) {
  wfp::FwpmFreeMemory0(p);
}

namespace {

base::Result<HANDLE> openSession(std::string_view name, std::string_view description, uint32_t flags,
                                 bool wrap_display_error) {
  auto dd = createWtFwpmDisplayData0(name, description);
  if (!dd.ok()) return wrap_display_error ? wrapErr(dd.error()) : dd.error();
  wfp::Session s;
  s.displayData = std::move(*dd);
  s.flags = flags;
  s.txnWaitTimeoutInMSec = wfp::INFINITE;
  HANDLE h = 0;
  if (auto err = fwpmEngineOpen0(nullptr, wfp::RPC_C_AUTHN_WINNT, nullptr, &s, &h)) return wrapErr(err);
  return h;
}

}  // namespace

base::Result<HANDLE> openFloorSession(uint32_t flags) {
  return openSession("qv", "qv crash floor", flags, false);
}

base::Result<HANDLE> createWfpSession() {
  return openSession("WireGuard", "WireGuard dynamic session", wfp::FWPM_SESSION_FLAG_DYNAMIC, true);
}

base::Error ensureFloorBase(HANDLE session, const FloorKeys& keys) {
  auto pdd = createWtFwpmDisplayData0("qv", keys.Name + " provider");
  if (!pdd.ok()) return pdd.error();
  wfp::Provider p;
  p.providerKey = keys.Provider;
  p.displayData = std::move(*pdd);
  if (auto err = fwpmProviderAdd0(session, &p, nullptr); err && !wfp::IsCode(err, wfp::FWP_E_ALREADY_EXISTS))
    return wrapErr(err);

  auto sdd = createWtFwpmDisplayData0(keys.Name, "Blocks traffic outside the qv tunnel");
  if (!sdd.ok()) return sdd.error();
  wfp::SubLayer l;
  l.subLayerKey = keys.Sublayer;
  l.displayData = std::move(*sdd);
  l.providerKey = keys.Provider;
  l.weight = 0xFFFF;
  if (auto err = fwpmSubLayerAdd0(session, &l, nullptr); err && !wfp::IsCode(err, wfp::FWP_E_ALREADY_EXISTS))
    return wrapErr(err);
  return {};
}

base::Result<baseObjects> registerBaseObjects(HANDLE session) {
  baseObjects b;
  if (auto err = fwpmCall(wfp::UuidCreate, &b.provider)) return wrapErr(err);
  if (auto err = fwpmCall(wfp::UuidCreate, &b.filters)) return wrapErr(err);

  auto pdd = createWtFwpmDisplayData0("WireGuard", "WireGuard provider");
  if (!pdd.ok()) return wrapErr(pdd.error());
  wfp::Provider p;
  p.providerKey = b.provider;
  p.displayData = std::move(*pdd);
  if (auto err = fwpmProviderAdd0(session, &p, nullptr)) return wrapErr(err);

  auto sdd = createWtFwpmDisplayData0("WireGuard filters", "Permissive and blocking filters");
  if (!sdd.ok()) return wrapErr(sdd.error());
  wfp::SubLayer l;
  l.subLayerKey = b.filters;
  l.displayData = std::move(*sdd);
  l.providerKey = b.provider;
  l.weight = 0xFFFF;
  if (auto err = fwpmSubLayerAdd0(session, &l, nullptr)) return wrapErr(err);
  return b;
}

base::Error runTransaction(HANDLE session, const std::function<base::Error(HANDLE)>& fn) {
  if (auto err = fwpmTransactionBegin0(session, 0)) return wrapErr(err);
  if (auto err = fn(session)) {
    (void)fwpmTransactionAbort0(session);
    return wrapErr(err);
  }
  if (auto err = fwpmTransactionCommit0(session)) {
    (void)fwpmTransactionAbort0(session);
    return wrapErr(err);
  }
  return {};
}

base::Result<wtFwpmDisplayData0> createWtFwpmDisplayData0(std::string_view name,
                                                          std::string_view description) {
  auto n = wfp::UTF16FromString(name);
  if (!n.ok()) return wrapErr(n.error());
  auto d = wfp::UTF16FromString(description);
  if (!d.ok()) return wrapErr(d.error());
  return wtFwpmDisplayData0{std::move(*n), std::move(*d)};
}

base::Result<AppID> getAppIDFromFile(std::string_view path) {
  auto u = wfp::UTF16FromString(path);
  if (!u.ok()) return wrapErr(u.error());
  wfp::ByteBlob* blob = nullptr;
  if (auto err = fwpmGetAppIdFromFileName0(u->c_str(), &blob)) return wrapErr(err);
  return AppID(blob);
}

base::Result<AppID> getCurrentProcessAppID() {
  const std::string self = platform::StartedExecutable();
  if (self.empty()) return wrapErr(wfp::CodeError(wfp::ERROR_FILE_NOT_FOUND));
  return getAppIDFromFile(self);
}

base::Error wrapErr(const base::Error& err, std::source_location where) {
  if (!err || !dynamic_cast<const wfp::SystemError*>(err.Rep())) return err;
  std::string_view file = where.file_name() ? where.file_name() : "";
  // The path from the source tree's root, as the developer reads it.
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  if (file.empty() || where.line() == 0) return base::Errorf("Firewall error at unknown location: %w", err);
  return base::Errorf("Firewall error at %s:%d: %w", file, static_cast<int>(where.line()), err);
}

}  // namespace qv::winfw
