#include "core/supervisor/transport_slots_internal.h"

#include "base/format.h"
#include "base/log.h"
#include "core/slots/failover.h"
#include "core/supervisor/probe_internal.h"
#include "core/supervisor/workers_internal.h"

namespace qv::supervisor {

namespace {

slots::SwapperDeps swapperBase(const base::Context& runCtx,
                               const std::shared_ptr<slots::TransportGeneration>& g,
                               const std::shared_ptr<dialer::Dialer>& d, const runMainTransport& mt) {
  slots::SwapperDeps s;
  s.Generation = g;
  s.Dialer = d;
  s.Build = [b = mt.build](const std::string& link, const std::string& slot, bool wantPrivate) {
    return (*b)(link, slot, wantPrivate);
  };
  s.WaitHealthy = WaitTunnelHealthy;
  s.HealthTimeout = mt.healthTimeout > base::Duration::zero() ? mt.healthTimeout : std::chrono::seconds(20);
  s.Ctx = runCtx;
  return s;
}

}  // namespace

runTransportSwappers coordinateRunTransports(const base::Context& runCtx, const config::Config& cfg,
                                             const std::shared_ptr<dialer::Dialer>& d,
                                             const runMainTransport& mt, runTransportLifetime& lifetime,
                                             workerRegistry& workers) {
  auto generation = std::make_shared<slots::TransportGeneration>();
  runTransportSwappers out;
  auto m = swapperBase(runCtx, generation, d, mt);
  m.Live = mt.live;
  m.Link = cfg.Server;
  if (auto aux = mt.auxiliary)
    m.SetAuxiliaryTarget = [aux](const std::string& addr) { aux->SetTarget(addr); };
  out.main = std::make_shared<slots::TransportSwapper>(std::move(m));
  if (lifetime.udp) {
    auto u = swapperBase(runCtx, generation, d, mt);
    u.Live = lifetime.udp;
    u.UDP = true;
    u.Link = cfg.UDP.Transport;
    u.UDPProbeEvery = [] { return udpProbeEvery(); };
    out.udp = std::make_shared<slots::TransportSwapper>(std::move(u));
  }
  // From here the dialer's transports count their connections, so a swap lets the ones
  // that are open finish.
  for (const auto& s : {out.main, out.udp})
    if (s)
      if (auto err = s->PublishCurrent())
        base::Logf("transport slot: keeping the first transport as it was: %v", err);
  lifetime.set = std::make_shared<slots::LiveTransportSet>(generation, out.main, out.udp);
  if (cfg.Transports.size() > 1) {
    workers.start(runCtx, "transport-failover",
                  [main = out.main, links = cfg.Transports](const base::Context& c) {
                    slots::SwapperFailoverHost host(main);
                    slots::RunFailover(c, host, links, slots::kFailoverUnhealthyAfter,
                                       slots::kFailoverRetryEvery, slots::kFailoverPeriod, transportLabel);
                  });
    base::Logf("multi-transport failover enabled: %d transports, main=%s", cfg.Transports.size(),
               transportLabel(cfg.Transports.front()));
  }
  return out;
}

}  // namespace qv::supervisor
