#pragma once
// A user-space TCP/IP stack (lwIP, raw API) over one point-to-point interface that
// impersonates every destination: it accepts IPv4 and IPv6 packets to any address, and a TCP
// SYN to any port gets a SYN-ACK from that very address and port.
//
// How: before the stack checks an inbound packet's destination, a hook writes that address
// into the interface's own address field (a plain store: netif_set_ipaddr would abort the
// connections of the previous address), and on a SYN to a port without a listener it makes a
// dual-stack listener for that port. Every accepted connection's local address and port are
// therefore the destination the host asked for. UDP works the same way: the first datagram
// to a port binds a dual-stack UDP pcb to it.
//
// IPv4-mapped IPv6 destinations (::ffff:a.b.c.d), which lwIP refuses, are carried inside the
// stack as 100::ffff:a.b.c.d (in the discard-only prefix 100::/64, never a real destination):
// the input hook rewrites the destination of such a packet, the output hook the source of
// every reply, checksums adjusted both ways. AddressOf gives the address the host used.
//
// Connection attempts in flight (a SYN answered, its handshake not yet complete) are
// bounded, overall and per source address: a SYN beyond either bound gets no answer (the
// host's stack sends it again later), so a flood of SYNs can neither exhaust the stack's
// connections nor cost it a scan of its pools per SYN; established connections go on.
//
// Threading: lwIP runs without an OS layer, so the stack has one thread. Create the Stack on
// that thread and make every call into it, and into lwIP's own API (tcp_*, pbuf_*, udp_*),
// from that thread only; lwIP checks this at its entry points and aborts the process on a
// call from another thread. The callbacks below run on that thread too. The owner may lend
// the stack for a while (Stack::Lease): whoever holds the lease is the one thread that may
// call. At most one Stack exists at a time (lwIP's state is global).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "lwip/err.h"

struct pbuf;
struct tcp_pcb;
struct udp_pcb;
struct netif;
struct ip_addr;

namespace qv::userstack {

class Stack {
 public:
  struct Options {
    // MTU of the interface; the MSS the stack announces follows from it.
    uint16_t MTU = 1500;
    // Every IPv4 or IPv6 packet the stack sends towards the host. The packet (possibly a pbuf
    // chain; pbuf_copy_partial flattens it) is lent for the call only: pbuf_ref it to keep it.
    // Required.
    std::function<void(pbuf* packet)> Output;
    // Each TCP connection whose handshake has completed. The pcb's local_ip/local_port are the
    // destination the host dialled, remote_ip/remote_port the host application's. Take the
    // pcb (tcp_arg, tcp_recv, tcp_sent, tcp_err, ...) and return ERR_OK; or tcp_abort it and
    // return ERR_ABRT; any other value makes the stack reset the connection. Nagle is already
    // off on it. Required.
    std::function<err_t(tcp_pcb* pcb)> Accept;
    // Each UDP datagram from the host: who sent it and the destination it was sent to. The
    // callback owns `datagram` (pbuf_free it). Optional: without it UDP ports stay closed and
    // the host gets ICMP port-unreachable.
    std::function<void(pbuf* datagram, const ip_addr* src, uint16_t src_port, const ip_addr* dst,
                       uint16_t dst_port)>
        UDP;
    // Larger TCP segments towards the host: with OutputSegment set and MaxSegment above the
    // MTU, a connection whose MSS is the interface's full one sends segments of up to
    // MaxSegment bytes (an IP packet's length, at most 65535) where it has the data, and every
    // packet above the MTU, always such a segment, goes to OutputSegment instead of Output,
    // with that MSS: the payload size of the packets it stands for (lent, as to Output; its
    // TCP checksum is not done: whoever cuts it sums each piece). The
    // MSS announced to the host, connections with a smaller MSS and everything that is not TCP
    // keep to the MTU (a larger datagram leaves in fragments, as before).
    uint16_t MaxSegment = 0;
    std::function<void(pbuf* segment, uint16_t mss)> OutputSegment;
    // Bounds of the connection attempts in flight.
    size_t MaxHalfOpen = 2048;
    size_t MaxHalfOpenPerSource = 1024;
  };

  // Initialises lwIP on first use, then brings the interface up with every route through it.
  // Fails when options lack a callback or another Stack exists.
  static base::Result<std::unique_ptr<Stack>> New(Options options);

  // Resets every TCP connection that is left (their error callbacks get ERR_ABRT), closes
  // the listeners and takes the interface down.
  ~Stack();

  // While a Lease lives, the thread that made it is the stack's thread: it may make every
  // call the owner may (and its callbacks run on it); when it ends, the thread that held the
  // stack before holds it again. The two threads must not touch the stack meanwhile: the
  // caller excludes the owner (a mutex the owner holds whenever it works, say).
  class Lease {
   public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    std::thread::id before_;
  };
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Copies one IP packet from the host into the stack. Fails, without other effect, for an
  // empty packet, one longer than 65535 bytes or one whose version is neither 4 nor 6, and
  // when no packet buffer is left.
  base::Error Input(std::span<const uint8_t> packet);
  // The same for a packet already in a pbuf; the stack takes over the caller's reference.
  void Inject(pbuf* packet);

  // Readies the stack for a batch of packets from the host, before they go in one by one:
  // the connections their TCP segments belong to move to the front of the list that the
  // stack walks from the front for every segment. When thousands of connections are open
  // and a batch's are far back (as when they all close at once), that is one walk of the
  // list for the batch instead of one for each segment. Nearly free when they are near the
  // front already (a busy connection is); order is all it changes.
  void BringForward(std::span<const std::span<const uint8_t>> packets);

  // Sends a datagram to the host from any address and port (a reply: `from` is the
  // destination the host used). The caller keeps its reference to `datagram`. Fails with
  // lwIP's error when no pcb can be had for the port or the stack refuses the datagram.
  err_t SendUdp(pbuf* datagram, const ip_addr* from, uint16_t from_port, const ip_addr* to, uint16_t to_port);

  // Runs the timers that are due (retransmission, delayed ACKs, reassembly, TIME-WAIT) and
  // returns how long until the next one; call it again by then at the latest.
  std::chrono::milliseconds Poll();

  // Gives the memory of the buffers kept for the host's next segments above the MTU back to
  // the system; they take it again when next used. For a stack that has had no such segment
  // for a while. Returns the bytes given back.
  size_t ReleaseSpareBuffers();

  // The address an address of the stack's stands for (see above): the host's own form.
  static base::IPAddr AddressOf(const ip_addr* a);

  // Connections in TIME-WAIT kept at most (lwIP keeps each for two minutes): beyond it, Poll
  // lets the oldest go, silently, within a second.
  static constexpr size_t kMaxTimeWait = 8192;

  // Connection attempts in flight now, and SYNs left unanswered for the bounds so far.
  size_t HalfOpen() const;
  uint64_t RefusedSyns() const;

  // Ports that have a listener so far.
  size_t ListenerCount() const { return listeners_.size(); }
  netif* Interface();

 private:
  struct Impl;
  explicit Stack(Options options);
  bool EnsureListener(uint16_t port);
  // Whether a new connection request may be answered; remembers it when so.
  bool AdmitSyn(const uint8_t* src, const uint8_t* dst, size_t alen, const uint8_t* tcp);
  void Admitted(tcp_pcb* pcb);
  void RecountHalfOpen();
  // Resets the oldest attempt of the source holding the most, when that is more than the
  // source asking would hold; false when none is to be given up.
  bool EvictForFairShare(const std::array<uint8_t, 16>& asking);
  // Gives up the oldest connections in TIME-WAIT beyond the bound; at most once a second.
  void BoundTimeWait();
  udp_pcb* EnsureUdpPort(uint16_t port);
  // The MSS of a connection whose host takes the interface's full one.
  uint16_t FullMss(bool v6) const;
  // A packet above the MTU from the stack: a large segment to OutputSegment, anything else in
  // fragments to Output.
  err_t OutputLarge(pbuf* p, bool v6, const void* dest);
  friend struct Hooks;

  Options options_;
  std::unique_ptr<Impl> impl_;
  std::vector<tcp_pcb*> listeners_;
};

}  // namespace qv::userstack
