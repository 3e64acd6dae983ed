#pragma once
// The run step that turns the transports brought up at start into swappable slots: one
// generation lock for the main and the UDP slot, the transport set the teardown stops,
// and the worker "transport-failover" when the configuration lists more than one transport.
#include <memory>

#include "base/context.h"
#include "core/slots/slots.h"
#include "core/supervisor/transport_internal.h"
#include "model/config/config.h"
#include "outbound/dialer/dialer.h"

namespace qv::supervisor {

class workerRegistry;

struct runTransportSwappers {
  std::shared_ptr<slots::TransportSwapper> main;
  std::shared_ptr<slots::TransportSwapper> udp;  // only with a dedicated UDP transport
};

// Records the set in the lifetime. The fail-over steps every 5 s with 25 s and 60 s.
runTransportSwappers coordinateRunTransports(const base::Context& runCtx, const config::Config& cfg,
                                             const std::shared_ptr<dialer::Dialer>& d,
                                             const runMainTransport& mt, runTransportLifetime& lifetime,
                                             workerRegistry& workers);

}  // namespace qv::supervisor
