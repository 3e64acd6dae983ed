#pragma once
// The filter daemon of the enforcing platform: it answers the kernel's queue of new
// flows (see platform/enforce) with what the filter model's evaluation decides for
// each. A flow leaving this machine is judged at the connect layer, one arriving at the
// receive/accept layer, with the application that owns the socket, the interface it
// crosses and whether it is loopback traffic; established flows stay in the kernel.
// One daemon per network namespace; without it the kernel drops every new flow.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/wfp/wfp.h"

namespace qv::platform::filterd {

// The headers of a queued packet that the evaluation needs.
struct Packet {
  bool V6 = false;
  wfp::Address Src, Dst;
  uint8_t Protocol = 0;
  uint16_t SrcPort = 0, DstPort = 0;  // zero for protocols without ports
};

// Reads an IPv4 or IPv6 packet (IPv6 extension headers skipped); nothing for one too
// short or of another version.
std::optional<Packet> ParsePacket(std::span<const uint8_t> data);

enum class Direction { kOutbound, kInbound };

// The socket inode that sends (outbound) or receives (inbound) the packet, as this
// namespace's kernel finds it; 0 when there is none (any more). ifindex is the device the
// packet leaves (outbound) or arrives (inbound) by, 0 when unknown.
uint64_t SocketOf(const Packet& p, Direction d, int ifindex);
// The identity of the process holding the socket in this namespace; empty when none does.
std::vector<uint8_t> AppOfSocket(uint64_t inode);

// The connection the model is asked about, and at which layer.
struct Question {
  wfp::GUID Layer;
  wfp::Connection Conn;
};
Question Ask(const Packet& p, Direction d, int ifindex);

// Binds the queue, makes sure the filter hook is in place, writes "ready" and a line
// break to ready_fd (unless negative), and answers until stop is set. Returns an error
// when the queue cannot be bound (another daemon holds it) or the socket fails.
base::Error Serve(const std::atomic<bool>& stop, int ready_fd);

}  // namespace qv::platform::filterd
