#pragma once
// The dedicated UDP transport of a run: built only when udp.transport is set and UDP runs
// in proxy mode, started without a health wait (its health only decides whether UDP uses
// it or falls back to the main transport) and attached to the dialer.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/supervisor/transport_internal.h"
#include "model/config/config.h"
#include "outbound/dialer/dialer.h"

namespace qv::supervisor {

// No steady probe; starts the tunnel; hands the dialer a transport over the tunnel's SOCKS
// port that feeds the tunnel's liveness evidence.
base::Error attachUDPCompanion(dialer::Dialer& d, const std::shared_ptr<tunnel::Tunnel>& t,
                               const std::string& label);

// Nothing (and no health function) unless enabled; records the UDP slot in the lifetime
// before attaching, so the teardown stops it from then on.
base::Result<std::function<bool()>> attachRunUDPTransport(const config::Config& cfg, dialer::Dialer& d,
                                                          RunTunnelBuilder& build,
                                                          runTransportLifetime& lifetime, bool enabled);

}  // namespace qv::supervisor
