#pragma once
// The near side of a TCP flow: one stack connection, seen by the relay as a Conn (internal
// to the package). Bytes the host sends stay in the stack's buffers until the relay reads
// them; bytes the relay writes go into a ring that the stack sends from without a copy.
#include <functional>
#include <memory>
#include <utility>

#include "outbound/netconn/conn.h"
#include "outbound/tun/flow.h"

struct tcp_pcb;

namespace qv::tun {

// On the stack thread: takes over an accepted connection. The returned state is the
// registry's entry for it (the flow calls host->ForgetTCP when the stack lets go of it);
// the Conn is its near side. arrived, when set, runs once on the stack thread when the
// first thing comes from the host: bytes, its end of the stream, or a reset.
std::pair<std::shared_ptr<FlowState>, std::shared_ptr<netconn::Conn>> AdoptTCP(
    FlowHost* host, tcp_pcb* pcb, std::function<void()> arrived = nullptr);

}  // namespace qv::tun
