#include "core/supervisor/udp_companion_internal.h"

#include "base/format.h"
#include "base/log.h"
#include "core/supervisor/probe_internal.h"
#include "outbound/socks5/socks5.h"

namespace qv::supervisor {

base::Error attachUDPCompanion(dialer::Dialer& d, const std::shared_ptr<tunnel::Tunnel>& t,
                               const std::string& label) {
  t->SetProbeEvery([] { return udpProbeEvery(); });
  t->Start();
  auto socks = socks5::NewDialer(t->SocksAddr());
  if (!socks.ok()) return base::Errorf("building the UDP socks proxy: %w", socks.error());
  std::weak_ptr<tunnel::Tunnel> weak = t;
  d.SetUDPTransport(dialer::Transport{t->Observe(*socks), [weak] {
                                        auto s = weak.lock();
                                        return s && s->Healthy();
                                      }});
  base::Logf(
      "dedicated UDP transport attached: %s (UDP/QUIC uses it, TCP stays on the main transport; if it is "
      "unhealthy UDP "
      "falls back to the main transport, and is blocked only when the main transport is unhealthy too)",
      label);
  return {};
}

base::Result<std::function<bool()>> attachRunUDPTransport(const config::Config& cfg, dialer::Dialer& d,
                                                          RunTunnelBuilder& build,
                                                          runTransportLifetime& lifetime, bool enabled) {
  if (!enabled) return std::function<bool()>();
  auto t = build(cfg.UDP.Transport, "active-udp", false);
  if (!t.ok()) return base::Errorf("building the UDP transport: %w", t.error());
  auto live = std::make_shared<liveTunnel>(*t);
  lifetime.udp = live;
  if (auto err = attachUDPCompanion(d, *t, transportLabel(cfg.UDP.Transport)))
    return base::Errorf("attaching the UDP transport: %w", err);
  return std::function<bool()>([live] { return live->Healthy(); });
}

}  // namespace qv::supervisor
