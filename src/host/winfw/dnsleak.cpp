// The DNS-leak block: while the Core captures the host, DNS may leave only from the
// Core itself, through the TUN interface, or to the permitted servers. It lives in a
// dynamic session, so it never outlives the process that holds it.
#include <mutex>

#include "base/format.h"
#include "host/winfw/winfw.h"
#include "host/winfw/winfw_internal.h"
#include "host/winfw/winfw_testing.h"

namespace qv::winfw {

const base::Error ErrDNSLeakActive = base::New("winfw: DNS 泄漏防护已启用");

namespace {

// The block's dynamic session; its callers serialise, the mutex keeps check-and-set whole.
std::mutex dnsleak_mu;
std::optional<HANDLE> dnsleak_session;

base::Error addFilter(HANDLE session, const baseObjects& base, const GUID& layer, std::string_view name,
                      uint8_t weight, uint32_t flags, std::vector<wtFwpmFilterCondition0> conditions,
                      uint32_t action) {
  auto dd = createWtFwpmDisplayData0(name, "");
  if (!dd.ok()) return wrapErr(dd.error());
  wfp::Filter f;
  f.displayData = std::move(*dd);
  f.flags = flags;
  f.providerKey = base.provider;
  f.layerKey = layer;
  f.subLayerKey = base.filters;
  f.weight = wfp::Value::Uint8(weight);
  f.filterCondition = std::move(conditions);
  f.action = action;
  uint64_t id = 0;
  return wrapErr(fwpmFilterAdd0(session, &f, nullptr, &id));
}

}  // namespace

base::Error permitAppID(HANDLE session, const baseObjects& base, uint8_t weight, std::string_view exePath) {
  auto app = exePath.empty() ? getCurrentProcessAppID() : getAppIDFromFile(exePath);
  if (!app.ok()) return wrapErr(app.error());
  // `app` releases the identity on every path out of here.
  for (const GUID& layer : kLayers) {
    if (auto err = addFilter(
            session, base, layer, "qv: permit app by app-id", weight,
            wfp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT,
            {{wfp::FWPM_CONDITION_ALE_APP_ID, wfp::FWP_MATCH_EQUAL, wfp::Value::Blob((*app)->data)}},
            wfp::FWP_ACTION_PERMIT))
      return err;
  }
  return {};
}

base::Error permitTunInterface(HANDLE session, const baseObjects& base, uint8_t weight, uint64_t luid) {
  static constexpr const char* kNames[4] = {
      "Permit outbound IPv4 traffic on TUN",
      "Permit inbound IPv4 traffic on TUN",
      "Permit outbound IPv6 traffic on TUN",
      "Permit inbound IPv6 traffic on TUN",
  };
  for (int i = 0; i < 4; ++i) {
    if (auto err = addFilter(
            session, base, kLayers[i], kNames[i], weight, 0,
            {{wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint64(luid)}},
            wfp::FWP_ACTION_PERMIT))
      return err;
  }
  return {};
}

base::Error blockDNS(const std::vector<base::IPAddr>& servers, HANDLE session, const baseObjects& base,
                     uint8_t allowWeight, uint8_t denyWeight) {
  if (denyWeight >= allowWeight) return base::New("The allow weight must be greater than the deny weight");
  const std::vector<wtFwpmFilterCondition0> dns = {
      {wfp::FWPM_CONDITION_IP_REMOTE_PORT, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint16(53)},
      {wfp::FWPM_CONDITION_IP_PROTOCOL, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint8(17)},
      {wfp::FWPM_CONDITION_IP_PROTOCOL, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint8(6)},
  };
  static constexpr const char* kBlock[4] = {
      "Block DNS outbound (IPv4)",
      "Block DNS inbound (IPv4)",
      "Block DNS outbound (IPv6)",
      "Block DNS inbound (IPv6)",
  };
  for (int i = 0; i < 4; ++i) {
    if (auto err = addFilter(session, base, kLayers[i], kBlock[i], denyWeight, 0, dns, wfp::FWP_ACTION_BLOCK))
      return err;
  }

  std::vector<wtFwpmFilterCondition0> v4 = dns, v6 = dns;
  for (const auto& s : servers) {
    if (s.Is4()) {
      v4.push_back({wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS, wfp::FWP_MATCH_EQUAL, wfp::Value::Uint32(s.V4())});
    } else {
      v6.push_back(
          {wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS, wfp::FWP_MATCH_EQUAL, wfp::Value::ByteArray16(s.As16())});
    }
  }
  if (v4.size() > dns.size()) {
    if (auto err = addFilter(session, base, kLayers[0], "Allow DNS outbound (IPv4)", allowWeight, 0, v4,
                             wfp::FWP_ACTION_PERMIT))
      return err;
    if (auto err = addFilter(session, base, kLayers[1], "Allow DNS inbound (IPv4)", allowWeight, 0, v4,
                             wfp::FWP_ACTION_PERMIT))
      return err;
  }
  if (v6.size() > dns.size()) {
    if (auto err = addFilter(session, base, kLayers[2], "Allow DNS outbound (IPv6)", allowWeight, 0, v6,
                             wfp::FWP_ACTION_PERMIT))
      return err;
    if (auto err = addFilter(session, base, kLayers[3], "Allow DNS inbound (IPv6)", allowWeight, 0, v6,
                             wfp::FWP_ACTION_PERMIT))
      return err;
  }
  return {};
}

base::Error BlockDNSLeak(uint64_t tunLuid, const std::vector<base::IPAddr>& servers) {
  std::lock_guard lk(dnsleak_mu);
  if (dnsleak_session) return ErrDNSLeakActive;
  for (const auto& s : servers)
    if (!s.IsValid()) return base::New("winfw: invalid DNS server address");

  auto s = createWfpSession();
  if (!s.ok()) return s.error();
  auto err = runTransaction(*s, [&](HANDLE h) -> base::Error {
    auto base = registerBaseObjects(h);
    if (!base.ok()) return wrapErr(base.error());
    if (auto e = permitAppID(h, *base, 15, "")) return wrapErr(e);
    if (auto e = permitTunInterface(h, *base, 14, tunLuid)) return wrapErr(e);
    if (auto e = blockDNS(servers, h, *base, 13, 12)) return wrapErr(e);
    return {};
  });
  if (err) {
    (void)fwpmEngineClose0(*s);
    return err;
  }
  dnsleak_session = *s;
  return {};
}

void DisableFirewall() {
  std::lock_guard lk(dnsleak_mu);
  if (!dnsleak_session) return;
  (void)fwpmEngineClose0(*dnsleak_session);  // the platform deletes the block with its session
  dnsleak_session.reset();
}

void DisableDNSLeak() {
  DisableFirewall();
}

bool DNSLeakHeld() {
  std::lock_guard lk(dnsleak_mu);
  return dnsleak_session.has_value();
}

}  // namespace qv::winfw
