/*
 * Turns the probe settings into a policy on a transport: either legacy probing or a function that
 * yields the current interval.
 */
#include "core/supervisor/probe_internal.h"

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "core/localsettings/localsettings.h"
#include "host/hostnet/hostnet.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::supervisor {

ProbeSettings loadProbeSettings(const std::string& path) {
  auto s = localsettings::Load(path);
  if (!s.ok()) {
    base::Logf("tunnel probing: reading %s failed, using the defaults: %v", path, s.error());
    return {};
  }
  return {s->MeteredNetwork, s->TunnelProbe == "legacy"};
}

base::Duration probeEveryFor(const std::string& metered, const std::function<std::string()>& device) {
  using namespace std::chrono;
  // An explicit setting wins without asking for the device. Otherwise "rmnet0" gives 300 s, while
  // "eth0", an empty name or a missing device function gives 60 s.
  if (metered == "on") return seconds(300);
  if (metered == "off") return seconds(60);
  if (!device) return seconds(60);
  return meteredInterface(device()) ? seconds(300) : seconds(60);
}

void applyProbePolicy(tunnel::Tunnel* t, const std::string& metered, bool legacy,
                      std::function<std::string()> device) {
  if (!t) return;
  if (legacy) {
    t->SetLegacyProbing();
    return;
  }
  // A function is handed over instead of a fixed interval, so each call looks up the device again
  // and can follow a change of network.
  t->SetProbeEvery([metered, device = std::move(device)] { return probeEveryFor(metered, device); });
}

bool meteredInterface(const std::string& name) {
  // Both tests match prefixes only: "wwan0" counts as metered, "eth-ww" does not.
  return name.rfind("rmnet", 0) == 0 || name.rfind("ww", 0) == 0;
}

std::string physicalEgressDevice() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto r = hostnet::PhysicalDefaultRoute(ctx);
  cancel({});
  return r.ok() ? r->Interface : "";
}

}  // namespace qv::supervisor
