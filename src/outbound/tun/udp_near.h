#pragma once
// The near side of a UDP flow (host address and port to destination address and port),
// seen by the relay as a Conn (internal to the package).
#include <memory>
#include <utility>

#include "outbound/netconn/conn.h"
#include "outbound/tun/flow.h"

namespace qv::tun {

class UdpFlow : public FlowState {
 public:
  // On the stack thread: queues a datagram of the host's for the relay (which then owns
  // it), or drops it when the relay is behind, like a full socket buffer. False, and the
  // datagram untouched, once the flow is closed: a new flow takes its place.
  virtual bool Deliver(pbuf* datagram) = 0;
};

// On the stack thread: a new flow whose first datagram is `first` (owned by the flow now).
// The flow calls host->ForgetUDP(key) once it is closed.
std::pair<std::shared_ptr<UdpFlow>, std::shared_ptr<netconn::Conn>> NewUDPFlow(
    FlowHost* host, const UdpKey& key, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
    uint16_t dport, pbuf* first);

}  // namespace qv::tun
