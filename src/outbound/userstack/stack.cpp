#include "outbound/userstack/stack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/pages.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

namespace qv::userstack {
namespace {

// The thread that owns lwIP's state (the creator of the current or last Stack, or the holder
// of a lease).
std::atomic<std::thread::id> g_owner{};
// The Stack whose interface the hooks serve; touched on the owner thread only.
Stack* g_stack = nullptr;
std::once_flag g_init_once;

uint16_t Load16(const uint8_t* b) {
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kTcpFlagsOffset = 13;

// A SYN without ACK is the only segment that may open a connection.
bool IsConnectionRequest(const uint8_t* tcp) {
  return (tcp[kTcpFlagsOffset] & (kTcpSyn | kTcpAck)) == kTcpSyn;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr uint8_t kStandInPrefix[12] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Where the checksum sits in a transport header whose pseudo-header holds the addresses.
int ChecksumOffset(uint8_t proto) {
  switch (proto) {
    case IP6_NEXTH_TCP:
      return 16;
    case IP6_NEXTH_UDP:
      return 6;
    case IP6_NEXTH_ICMP6:
      return 2;
    default:
      return -1;
  }
}

// Replaces the first 16-bit word of an address inside an IPv6 packet (its bytes at addr)
// and adjusts the transport checksum for it (RFC 1624). False, and nothing changed, when the
// transport header is not in this buffer.
bool RewriteWord(uint8_t* ip6, size_t len, uint8_t* addr, uint16_t to) {
  int off = ChecksumOffset(ip6[6]);
  if (off < 0 || len < IP6_HLEN + static_cast<size_t>(off) + 2) return false;
  uint8_t* c = ip6 + IP6_HLEN + off;
  uint16_t hc = Load16(c);
  if (ip6[6] == IP6_NEXTH_UDP && hc == 0) return false;  // no checksum: not a valid IPv6 datagram
  uint16_t from = Load16(addr);
  uint32_t sum = static_cast<uint16_t>(~hc) + static_cast<uint16_t>(~from) + uint32_t{to};
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t next = static_cast<uint16_t>(~sum);
  if (ip6[6] == IP6_NEXTH_UDP && next == 0) next = 0xffff;
  c[0] = static_cast<uint8_t>(next >> 8);
  c[1] = static_cast<uint8_t>(next);
  addr[0] = static_cast<uint8_t>(to >> 8);
  addr[1] = static_cast<uint8_t>(to);
  return true;
}

// The stack reads an extension header's first bytes before it checks that they are in the
// packet, and an option's length byte without checking that it is in its header, so an IPv6
// packet whose chain of hop-by-hop, routing, fragment or destination headers does not fit
// inside its payload, or whose options run past their header, never reaches it.
bool ExtensionHeadersFit(std::span<const uint8_t> packet) {
  if (packet.size() < IP6_HLEN) return false;
  size_t end = IP6_HLEN + Load16(packet.data() + 4);
  if (end > packet.size()) return false;  // shorter than it says: the stack drops it anyway
  size_t at = IP6_HLEN;
  uint8_t next = packet[6];
  for (;;) {
    size_t len;
    switch (next) {
      case IP6_NEXTH_HOPBYHOP:
      case IP6_NEXTH_ROUTING:
      case IP6_NEXTH_DESTOPTS:
        if (end - at < 8) return false;
        len = 8 * (1 + static_cast<size_t>(packet[at + 1]));
        break;
      case IP6_NEXTH_FRAGMENT:
        len = 8;
        break;
      default:
        return true;
    }
    if (end - at < len) return false;
    if (next == IP6_NEXTH_HOPBYHOP || next == IP6_NEXTH_DESTOPTS) {
      for (size_t o = at + 2; o < at + len;) {
        if (packet[o] == 0) {  // a one-byte pad has no length
          ++o;
          continue;
        }
        if (o + 1 >= at + len) return false;
        o += 2 + static_cast<size_t>(packet[o + 1]);
      }
    }
    // What follows a later fragment's header is data; the headers that the stack reads after
    // reassembly sit in the first fragment, which this checks.
    if (next == IP6_NEXTH_FRAGMENT && (Load16(packet.data() + at + 2) & 0xfff8) != 0) return true;
    next = packet[at];
    at += len;
  }
}

// Addresses and ports of one connection attempt, host side first; IPv4 in its mapped form.
struct AttemptKey {
  std::array<uint8_t, 16> src, dst;
  uint16_t sport, dport;
  bool operator==(const AttemptKey&) const = default;
};
struct AttemptHash {
  size_t operator()(const AttemptKey& k) const noexcept {
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t b : k.src) h = (h ^ b) * 1099511628211ULL;
    for (uint8_t b : k.dst) h = (h ^ b) * 1099511628211ULL;
    h = (h ^ k.sport) * 1099511628211ULL;
    return static_cast<size_t>((h ^ k.dport) * 1099511628211ULL);
  }
};
struct SourceHash {
  size_t operator()(const std::array<uint8_t, 16>& a) const noexcept {
    return AttemptHash{}(AttemptKey{a, {}, 0, 0});
  }
};

std::array<uint8_t, 16> Key16(const uint8_t* a, size_t alen) {
  std::array<uint8_t, 16> k{};
  if (alen == 4) {
    std::memcpy(k.data(), kMappedPrefix, 12);
    std::memcpy(k.data() + 12, a, 4);
  } else {
    std::memcpy(k.data(), a, 16);
  }
  return k;
}

std::array<uint8_t, 16> Key16(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return Key16(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return Key16(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

// One entry per port, zero at first, in pages the system hands over only once an entry on
// them is written: a stack that sees few ports holds little of the table.
template <class T>
class PortTable {
 public:
  PortTable() : p_(static_cast<T*>(std::calloc(65536, sizeof(T)))) {
    if (p_ == nullptr) std::abort();
  }
  ~PortTable() { std::free(p_); }
  PortTable(const PortTable&) = delete;
  PortTable& operator=(const PortTable&) = delete;
  T& operator[](uint16_t port) { return p_[port]; }

 private:
  T* p_;
};

}  // namespace

struct Stack::Impl {
  struct netif netif {};
  std::bitset<65536> listening;
  PortTable<udp_pcb*> udp_ports;
  std::vector<uint16_t> udp_bound;  // ports with a pcb in udp_ports
  // When each port last saw a SYN or a datagram: listeners and UDP pcbs are bounded, so once
  // the bound is reached the port unused the longest gives its pcb up.
  uint64_t tick = 0;
  PortTable<uint64_t> tcp_used;
  PortTable<uint64_t> udp_used;
  std::chrono::steady_clock::time_point timeWaitChecked{};
  std::vector<tcp_pcb*> timeWait;
  // Connection attempts in flight: what the hook let through, less what was accepted since;
  // recounted from the stack's own list now and then, since attempts that the host resets
  // or that time out leave without telling.
  std::unordered_set<AttemptKey, AttemptHash> half_open;
  std::unordered_map<std::array<uint8_t, 16>, size_t, SourceHash> half_open_by_source;
  std::chrono::steady_clock::time_point recounted{};
  uint64_t refused_syns = 0;
  // Large segments: the interface's MTU as lwIP sees it is then the largest segment, so that
  // it neither cuts them into fragments nor caps its MSS by it; sizes below keep to the MTU.
  bool segments = false;
  bool fragmenting = false;  // a datagram above the MTU is being cut into fragments
};

// Buffers for packets above the MTU (segments the host sent whole), kept for the next ones
// instead of going back to the C library: freeing 64 KiB blocks at this rate makes it hand
// their pages back and fault them in again, at the cost of a page clearing and a TLB
// shoot-down across the process each time. Stack thread only, like every pbuf_free.
struct LargeBuffer {
  pbuf_custom pc;  // first: the pbuf's address is the buffer's
  alignas(8) uint8_t data[0xffff];
};
constexpr size_t kLargeBuffersKept = 16;
std::vector<LargeBuffer*> g_large_free;

void FreeLarge(pbuf* p) {
  auto* b = reinterpret_cast<LargeBuffer*>(p);
  if (g_stack != nullptr && g_large_free.size() < kLargeBuffersKept) {
    g_large_free.push_back(b);
    return;
  }
  delete b;
}

// The C hooks reach the Stack's private parts through this.
struct Hooks {
  static int Ip4Input(pbuf* p, struct netif* inp) {
    Stack* s = g_stack;
    if (s == nullptr || inp != &s->impl_->netif || p->len < IP_HLEN) return 0;
    const auto* b = static_cast<const uint8_t*>(p->payload);
    size_t ihl = static_cast<size_t>(b[0] & 0x0f) * 4;
    if (ihl < IP_HLEN || ihl > p->len) return 0;  // the stack drops it
    ip4_addr_t dest;
    std::memcpy(&dest.addr, b + 16, sizeof dest.addr);
    // Only unicast destinations become the interface's address; the stack treats the rest
    // (and drops what TCP and UDP cannot use).
    if (ip4_addr_isany_val(dest) || ip4_addr_isbroadcast_u32(dest.addr, inp) || ip4_addr_ismulticast(&dest) ||
        dest.addr == IPADDR_BROADCAST) {
      return 0;
    }
    ip4_addr_copy(*ip_2_ip4(&inp->ip_addr), dest);
    bool first_fragment = (Load16(b + 6) & 0x1fff) == 0;
    if (first_fragment && b[9] == IP_PROTO_TCP && p->len >= ihl + TCP_HLEN && IsConnectionRequest(b + ihl)) {
      if (!s->AdmitSyn(b + 12, b + 16, 4, b + ihl)) {
        pbuf_free(p);
        return 1;  // eaten: no answer
      }
      s->EnsureListener(Load16(b + ihl + 2));
    } else if (first_fragment && b[9] == IP_PROTO_UDP && p->len >= ihl + UDP_HLEN && s->options_.UDP) {
      s->EnsureUdpPort(Load16(b + ihl + 2));
    }
    return 0;
  }

  static int Ip6Input(pbuf* p, struct netif* inp) {
    Stack* s = g_stack;
    if (s == nullptr || inp != &s->impl_->netif || p->len < IP6_HLEN) return 0;
    auto* b = static_cast<uint8_t*>(p->payload);
    // The stack refuses an IPv4-mapped destination: it gets its stand-in.
    if (std::memcmp(b + 24, kMappedPrefix, 12) == 0) RewriteWord(b, p->len, b + 24, 0x0100);
    ip6_addr_t dest;
    std::memcpy(dest.addr, b + 24, sizeof dest.addr);
    if (ip6_addr_isany(&dest) || ip6_addr_ismulticast(&dest)) return 0;
    ip6_addr_copy(*ip_2_ip6(&inp->ip6_addr[0]), dest);
    // A SYN straight after the fixed header; connection requests carry no extension headers
    // in practice, and one that does is reset by the stack like any SYN to a closed port.
    if (b[6] == IP6_NEXTH_TCP && p->len >= IP6_HLEN + TCP_HLEN && IsConnectionRequest(b + IP6_HLEN)) {
      if (!s->AdmitSyn(b + 8, b + 24, 16, b + IP6_HLEN)) {
        pbuf_free(p);
        return 1;  // eaten: no answer
      }
      s->EnsureListener(Load16(b + IP6_HLEN + 2));
    } else if (b[6] == IP6_NEXTH_UDP && p->len >= IP6_HLEN + UDP_HLEN && s->options_.UDP) {
      s->EnsureUdpPort(Load16(b + IP6_HLEN + 2));
    }
    return 0;
  }

  // With large segments the stack leaves TCP checksums to the interface: one that goes out
  // at or below the MTU is summed here; a larger segment's is summed by whoever cuts it.
  static void SumTCP(pbuf* p, bool v6) {
    auto* b = static_cast<uint8_t*>(p->payload);
    size_t ip = v6 ? IP6_HLEN : static_cast<size_t>(b[0] & 0x0f) * 4;
    if (b[v6 ? 6 : 9] != IP_PROTO_TCP || p->len < ip + TCP_HLEN) return;
    if (pbuf_remove_header(p, ip) != 0) return;
    auto* tcp = static_cast<tcp_hdr*>(p->payload);
    tcp->chksum = 0;
    if (v6) {
      ip6_addr_t src, dst;
      std::memcpy(src.addr, b + 8, 16);
      std::memcpy(dst.addr, b + 24, 16);
      tcp->chksum = ip6_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &src, &dst);
    } else {
      ip4_addr_t src, dst;
      std::memcpy(&src.addr, b + 12, 4);
      std::memcpy(&dst.addr, b + 16, 4);
      tcp->chksum = inet_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &src, &dst);
    }
    pbuf_add_header(p, ip);
  }

  static err_t Output4(struct netif* n, pbuf* p, const ip4_addr_t* dest) {
    auto* s = static_cast<Stack*>(n->state);
    if (p->tot_len > s->options_.MTU) return s->OutputLarge(p, false, dest);
    if (s->impl_->segments) SumTCP(p, false);
    s->options_.Output(p);
    return ERR_OK;
  }

  static err_t Output6(struct netif* n, pbuf* p, const ip6_addr_t* dest) {
    // A reply from a stand-in goes out from the mapped address the host used. The headers
    // are rebuilt (checksum included) whenever the stack sends a segment again.
    auto* b = static_cast<uint8_t*>(p->payload);
    if (p->len >= IP6_HLEN && std::memcmp(b + 8, kStandInPrefix, 12) == 0) RewriteWord(b, p->len, b + 8, 0);
    auto* s = static_cast<Stack*>(n->state);
    if (p->tot_len > s->options_.MTU) return s->OutputLarge(p, true, dest);
    if (s->impl_->segments) SumTCP(p, true);
    s->options_.Output(p);
    return ERR_OK;
  }

  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto* s = static_cast<Stack*>(arg);
    s->Admitted(pcb);
    tcp_nagle_disable(pcb);
    // The MSS is the host's, within the MTU; where it is the full one, the stack may send
    // segments as large as the interface allows, each cut at that MSS again below it.
    uint16_t full = s->FullMss(IP_IS_V6(&pcb->remote_ip));
    pcb->mss = std::min(pcb->mss, full);
    if (s->impl_->segments && pcb->mss == full) {
      size_t hdr = (IP_IS_V6(&pcb->remote_ip) ? IP6_HLEN : IP_HLEN) + TCP_HLEN + 40;  // 40: TCP options
      size_t room = s->options_.MaxSegment > hdr ? s->options_.MaxSegment - hdr : 0;
      if (room / full > 1) pcb->mss = static_cast<u16_t>(room / full * full);
    }
    return s->options_.Accept(pcb);
  }

  static u32_t* OutOptions(tcp_hdr* hdr, const tcp_pcb* pcb, u32_t* opts) {
    Stack* s = g_stack;
    auto* o = reinterpret_cast<uint8_t*>(hdr + 1);
    if (s == nullptr || pcb == nullptr || !(TCPH_FLAGS(hdr) & TCP_SYN) ||
        reinterpret_cast<uint8_t*>(opts) < o + 4 || o[0] != 2 || o[1] != 4)
      return opts;
    uint16_t full = s->FullMss(IP_IS_V6(&pcb->remote_ip));
    if (Load16(o + 2) > full) {
      o[2] = static_cast<uint8_t>(full >> 8);
      o[3] = static_cast<uint8_t>(full);
    }
    return opts;
  }

  static void UdpReceive(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* src, u16_t src_port) {
    static_cast<Stack*>(arg)->options_.UDP(p, src, src_port, ip_current_dest_addr(), pcb->local_port);
  }

  static err_t InterfaceInit(struct netif* n) {
    auto* s = static_cast<Stack*>(n->state);
    n->name[0] = 'q';
    n->name[1] = 'v';
    n->mtu = s->impl_->segments ? 0xffff : s->options_.MTU;
    n->output = Output4;
    n->output_ip6 = Output6;
    n->flags = 0;  // point to point: no broadcast, no ARP
    if (s->impl_->segments) NETIF_SET_CHECKSUM_CTRL(n, NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP);
    return ERR_OK;
  }
};

base::Result<std::unique_ptr<Stack>> Stack::New(Options options) {
  if (!options.Output || !options.Accept)
    return base::New("lwip: the output and accept callbacks are required");
  if (options.MTU < 1280) return base::Errorf("lwip: MTU %d is below IPv6's minimum of 1280", options.MTU);
  if (g_stack != nullptr) return base::New("lwip: a stack already exists in this process");
  g_owner.store(std::this_thread::get_id());
  std::call_once(g_init_once, [] { lwip_init(); });
  std::unique_ptr<Stack> s(new Stack(std::move(options)));
  s->impl_->segments = s->options_.OutputSegment && s->options_.MaxSegment > s->options_.MTU;
  struct netif* n = &s->impl_->netif;
  // Placeholder addresses: the input hooks overwrite them with each packet's destination.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 10, 255, 255, 254);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (netif_add(n, &addr, &mask, &gw, s.get(), Hooks::InterfaceInit, ip_input) == nullptr) {
    return base::New("lwip: adding the interface failed");
  }
  ip6_addr_t addr6;
  IP6_ADDR(&addr6, PP_HTONL(0xfd000000UL), 0, 0, PP_HTONL(1));
  netif_ip6_addr_set(n, 0, &addr6);
  netif_ip6_addr_set_state(n, 0, IP6_ADDR_PREFERRED);
  netif_set_default(n);
  netif_set_link_up(n);
  netif_set_up(n);
  g_stack = s.get();
  return s;
}

Stack::Stack(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Stack::Lease::Lease() : before_(g_owner.load(std::memory_order_relaxed)) {
  g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Stack::Lease::~Lease() {
  g_owner.store(before_, std::memory_order_relaxed);
}

Stack::~Stack() {
  // Aborting sends the host a reset and tells the owner through the error callback.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  for (tcp_pcb* l : listeners_) tcp_close(l);
  listeners_.clear();
  for (uint16_t port : impl_->udp_bound) {
    udp_remove(impl_->udp_ports[port]);
    impl_->udp_ports[port] = nullptr;
  }
  impl_->udp_bound.clear();
  netif_remove(&impl_->netif);
  g_stack = nullptr;
  for (LargeBuffer* b : g_large_free) delete b;
  g_large_free.clear();
}

size_t Stack::ReleaseSpareBuffers() {
  size_t given = 0;
  for (LargeBuffer* b : g_large_free) given += base::ReleasePages(b->data, sizeof b->data);
  return given;
}

netif* Stack::Interface() {
  return &impl_->netif;
}

base::Error Stack::Input(std::span<const uint8_t> packet) {
  if (packet.empty()) return base::New("lwip: empty packet");
  if (packet.size() > 0xffff) return base::Errorf("lwip: packet of %d bytes is too long", packet.size());
  uint8_t version = packet[0] >> 4;
  if (version != 4 && version != 6) return base::Errorf("lwip: packet of IP version %d", version);
  if (version == 6 && !ExtensionHeadersFit(packet))
    return base::New("lwip: IPv6 packet whose headers do not fit in it");
  auto len = static_cast<u16_t>(packet.size());
  pbuf* p;
  if (len > options_.MTU) {
    LargeBuffer* b;
    if (!g_large_free.empty()) {
      b = g_large_free.back();
      g_large_free.pop_back();
    } else {
      b = new (std::nothrow) LargeBuffer;
      if (b == nullptr) return base::New("lwip: no packet buffer left");
    }
    b->pc.custom_free_function = FreeLarge;
    std::memcpy(b->data, packet.data(), len);
    p = pbuf_alloced_custom(PBUF_RAW, len, PBUF_RAM, &b->pc, b->data, sizeof b->data);
  } else {
    // Its own size: an acknowledgement takes a small block, not one of a full packet's size.
    p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
    if (p == nullptr) return base::New("lwip: no packet buffer left");
    pbuf_take(p, packet.data(), len);
  }
  Inject(p);
  return {};
}

namespace {

// A TCP segment's connection as the stack's pcb holds it: the host's side is the remote one.
struct SegmentKey {
  uint16_t remotePort = 0, localPort = 0;
  bool v6 = false;
  std::array<uint8_t, 16> remote{}, local{};
};

bool ParseSegmentKey(std::span<const uint8_t> p, SegmentKey& k) {
  const uint8_t* tcp;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    size_t ihl = (p[0] & 0x0f) * 4u;
    // Not a later fragment: its first bytes are no TCP header.
    if (p[9] != IP_PROTO_TCP || ihl < 20 || p.size() < ihl + 4 || ((p[6] & 0x1f) | p[7]) != 0) return false;
    k.v6 = false;
    std::memcpy(k.remote.data(), p.data() + 12, 4);
    std::memcpy(k.local.data(), p.data() + 16, 4);
    tcp = p.data() + ihl;
  } else if (p.size() >= 44 && p[0] >> 4 == 6 && p[6] == IP6_NEXTH_TCP) {
    k.v6 = true;
    std::memcpy(k.remote.data(), p.data() + 8, 16);
    std::memcpy(k.local.data(), p.data() + 24, 16);
    tcp = p.data() + 40;
  } else {
    return false;
  }
  k.remotePort = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
  k.localPort = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
  return true;
}

bool PcbIs(const tcp_pcb* pcb, const SegmentKey& k) {
  if (pcb->remote_port != k.remotePort || pcb->local_port != k.localPort) return false;
  if (k.v6) {
    return IP_IS_V6_VAL(pcb->remote_ip) && std::memcmp(ip_2_ip6(&pcb->remote_ip)->addr, k.remote.data(), 16) == 0 &&
           std::memcmp(ip_2_ip6(&pcb->local_ip)->addr, k.local.data(), 16) == 0;
  }
  return IP_IS_V4_VAL(pcb->remote_ip) && std::memcmp(&ip_2_ip4(&pcb->remote_ip)->addr, k.remote.data(), 4) == 0 &&
         std::memcmp(&ip_2_ip4(&pcb->local_ip)->addr, k.local.data(), 4) == 0;
}

// The batch's connections, for a look-up by each pcb of the walk: open addressing on the
// ports, which alone tell most connections apart.
class SegmentKeys {
 public:
  static constexpr size_t kSlots = 512;  // twice the most a batch brings
  size_t size() const { return n_; }
  void Clear() {
    for (size_t i = 0; i < n_; ++i) used_[taken_[i]] = false;
    n_ = 0;
  }
  void Add(const SegmentKey& k) {
    if (n_ >= kSlots / 2) return;
    for (size_t i = hash(k.remotePort, k.localPort);; i = (i + 1) % kSlots) {
      if (!used_[i]) {
        used_[i] = true;
        keys_[i] = k;
        taken_[n_++] = static_cast<uint16_t>(i);
        return;
      }
      const SegmentKey& o = keys_[i];
      if (o.remotePort == k.remotePort && o.localPort == k.localPort && o.v6 == k.v6 && o.remote == k.remote &&
          o.local == k.local)
        return;
    }
  }
  bool Has(const tcp_pcb* pcb) const {
    for (size_t i = hash(pcb->remote_port, pcb->local_port); used_[i]; i = (i + 1) % kSlots)
      if (PcbIs(pcb, keys_[i])) return true;
    return false;
  }

 private:
  static size_t hash(uint16_t a, uint16_t b) { return ((uint32_t{a} << 16 | b) * 2654435761u >> 7) % kSlots; }
  std::array<SegmentKey, kSlots> keys_{};
  std::array<bool, kSlots> used_{};
  std::array<uint16_t, kSlots / 2> taken_{};
  size_t n_ = 0;
};

}  // namespace

void Stack::BringForward(std::span<const std::span<const uint8_t>> packets) {
  if (tcp_active_pcbs == nullptr) return;
  thread_local SegmentKeys keys;
  keys.Clear();
  SegmentKey k;
  for (auto p : packets)
    if (ParseSegmentKey(p, k)) keys.Add(k);
  if (keys.size() == 0) return;
  // Those already among the first few are found as fast where they are.
  const size_t near = 2 * keys.size() + 8;
  tcp_pcb *prev = nullptr, *first = nullptr, *last = nullptr;
  size_t pos = 0, found = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr && found < keys.size(); ++pos) {
    tcp_pcb* next = pcb->next;
    if (keys.Has(pcb)) {
      ++found;
      if (pos >= near) {
        prev->next = next;
        pcb->next = nullptr;
        (last ? last->next : first) = pcb;
        last = pcb;
        pcb = next;
        continue;
      }
    }
    prev = pcb;
    pcb = next;
  }
  if (first) {
    last->next = tcp_active_pcbs;
    tcp_active_pcbs = first;
  }
}

void Stack::Inject(pbuf* packet) {
  if (impl_->netif.input(packet, &impl_->netif) != ERR_OK) pbuf_free(packet);
}

base::IPAddr Stack::AddressOf(const ip_addr_t* a) {
  if (IP_IS_V4(a)) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
    return base::IPAddr::FromV4(b);
  }
  if (IP_IS_V6(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
    if (std::memcmp(b.data(), kStandInPrefix, 12) == 0) std::memcpy(b.data(), kMappedPrefix, 12);
    return base::IPAddr::FromV6(b);
  }
  return {};
}

bool Stack::AdmitSyn(const uint8_t* src, const uint8_t* dst, size_t alen, const uint8_t* tcp) {
  Impl& im = *impl_;
  AttemptKey k{Key16(src, alen), Key16(dst, alen), Load16(tcp), Load16(tcp + 2)};
  if (im.half_open.count(k)) return true;  // the same SYN again
  auto full = [&] {
    auto it = im.half_open_by_source.find(k.src);
    size_t mine = it == im.half_open_by_source.end() ? 0 : it->second;
    return im.half_open.size() >= options_.MaxHalfOpen || mine >= options_.MaxHalfOpenPerSource;
  };
  if (full()) {
    // Attempts may have left unseen; the stack's list tells, at most ten times a second.
    auto now = std::chrono::steady_clock::now();
    if (now - im.recounted >= std::chrono::milliseconds(100)) RecountHalfOpen();
    // With the total reached by many sources, each below its own bound, a host that asks
    // for its first few attempts would wait for the flood to end: the largest holder gives
    // one up instead, so every source keeps a fair share.
    auto it = im.half_open_by_source.find(k.src);
    size_t mine = it == im.half_open_by_source.end() ? 0 : it->second;
    if (full() && mine < options_.MaxHalfOpenPerSource) EvictForFairShare(k.src);
    if (full()) {
      im.refused_syns++;
      return false;
    }
  }
  im.half_open.insert(k);
  im.half_open_by_source[k.src]++;
  return true;
}

void Stack::Admitted(tcp_pcb* pcb) {
  Impl& im = *impl_;
  AttemptKey k{Key16(&pcb->remote_ip), Key16(&pcb->local_ip), pcb->remote_port, pcb->local_port};
  if (im.half_open.erase(k) == 0) return;
  auto it = im.half_open_by_source.find(k.src);
  if (it != im.half_open_by_source.end() && --it->second == 0) im.half_open_by_source.erase(it);
}

bool Stack::EvictForFairShare(const std::array<uint8_t, 16>& asking) {
  Impl& im = *impl_;
  auto mine = im.half_open_by_source.find(asking);
  size_t held = mine == im.half_open_by_source.end() ? 0 : mine->second;
  for (int tries = 0; tries < 2; ++tries) {
    auto largest = im.half_open_by_source.end();
    for (auto it = im.half_open_by_source.begin(); it != im.half_open_by_source.end(); ++it)
      if (largest == im.half_open_by_source.end() || it->second > largest->second) largest = it;
    // Taking one from a source that holds at most one more than the asker would only trade places.
    if (largest == im.half_open_by_source.end() || largest->second <= held + 1) return false;
    const std::array<uint8_t, 16> victim = largest->first;
    // New attempts go to the front of the list: the last one found is the oldest.
    tcp_pcb* oldest = nullptr;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
      if (pcb->state == SYN_RCVD && Key16(&pcb->remote_ip) == victim) oldest = pcb;
    if (oldest != nullptr) {
      Admitted(oldest);  // off the books before the pcb is freed
      tcp_abort(oldest);
      return true;
    }
    RecountHalfOpen();  // the counts were stale: try once more with the stack's own
    mine = im.half_open_by_source.find(asking);
    held = mine == im.half_open_by_source.end() ? 0 : mine->second;
  }
  return false;
}

void Stack::RecountHalfOpen() {
  Impl& im = *impl_;
  im.recounted = std::chrono::steady_clock::now();
  im.half_open.clear();
  im.half_open_by_source.clear();
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->state != SYN_RCVD) continue;
    AttemptKey k{Key16(&pcb->remote_ip), Key16(&pcb->local_ip), pcb->remote_port, pcb->local_port};
    if (im.half_open.insert(k).second) im.half_open_by_source[k.src]++;
  }
}

size_t Stack::HalfOpen() const {
  return impl_->half_open.size();
}

uint64_t Stack::RefusedSyns() const {
  return impl_->refused_syns;
}

void Stack::BoundTimeWait() {
  Impl& im = *impl_;
  im.timeWaitChecked = std::chrono::steady_clock::now();
  im.timeWait.clear();
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) im.timeWait.push_back(pcb);
  // Newest first: the oldest go, silently (a connection in TIME-WAIT has nothing to say).
  while (im.timeWait.size() > kMaxTimeWait) {
    tcp_abort(im.timeWait.back());
    im.timeWait.pop_back();
  }
  im.timeWait.clear();
}

std::chrono::milliseconds Stack::Poll() {
  auto now = std::chrono::steady_clock::now();
  if (now - impl_->recounted >= std::chrono::seconds(1)) RecountHalfOpen();
  if (now - impl_->timeWaitChecked >= std::chrono::seconds(1)) BoundTimeWait();
  sys_check_timeouts();
  return std::chrono::milliseconds(sys_timeouts_sleeptime());
}

uint16_t Stack::FullMss(bool v6) const {
  size_t hdr = (v6 ? IP6_HLEN : IP_HLEN) + TCP_HLEN;
  return static_cast<uint16_t>(std::min<size_t>(TCP_MSS, options_.MTU - hdr));
}

err_t Stack::OutputLarge(pbuf* p, bool v6, const void* dest) {
  const auto* b = static_cast<const uint8_t*>(p->payload);
  uint8_t proto = p->len >= (v6 ? IP6_HLEN : IP_HLEN) ? b[v6 ? 6 : 9] : 0;
  if (impl_->segments && proto == IP_PROTO_TCP) {
    options_.OutputSegment(p, FullMss(v6));
    return ERR_OK;
  }
  // Only what lwIP would have cut itself comes here: the pieces come back through the
  // interface's output with the MTU in place (once: a piece is never cut again).
  if (!impl_->segments || impl_->fragmenting) return ERR_VAL;
  netif* n = &impl_->netif;
  impl_->fragmenting = true;
  n->mtu = n->mtu6 = options_.MTU;
  err_t err = ERR_VAL;
#if IP_FRAG
  if (!v6) err = ip4_frag(p, n, static_cast<const ip4_addr_t*>(dest));
#endif
#if LWIP_IPV6_FRAG
  if (v6) err = ip6_frag(p, n, static_cast<const ip6_addr_t*>(dest));
#endif
  n->mtu = n->mtu6 = 0xffff;
  impl_->fragmenting = false;
  return err;
}

bool Stack::EnsureListener(uint16_t port) {
  if (port == 0) return false;  // binding port 0 would pick some other port
  impl_->tcp_used[port] = ++impl_->tick;
  if (impl_->listening.test(port)) return true;
  // A listener only creates connections: closing it leaves the established ones alone, and
  // the next SYN to its port makes it again.
  if (listeners_.size() >= MEMP_NUM_TCP_PCB_LISTEN) {
    auto lru = std::min_element(listeners_.begin(), listeners_.end(), [this](tcp_pcb* a, tcp_pcb* b) {
      return impl_->tcp_used[a->local_port] < impl_->tcp_used[b->local_port];
    });
    impl_->listening.reset((*lru)->local_port);
    tcp_close(*lru);
    listeners_.erase(lru);
  }
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return false;  // no pcb left: the stack resets this SYN
  // Inherited by the connections it accepts, so that neither they nor the port's earlier
  // connections keep a new listener from binding.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  err_t err = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (l == nullptr) {
    tcp_close(pcb);
    return false;
  }
  tcp_arg(l, this);
  tcp_accept(l, Hooks::Accept);
  impl_->listening.set(port);
  listeners_.push_back(l);
  return true;
}

udp_pcb* Stack::EnsureUdpPort(uint16_t port) {
  if (port == 0) return nullptr;
  impl_->udp_used[port] = ++impl_->tick;
  udp_pcb*& slot = impl_->udp_ports[port];
  if (slot != nullptr) return slot;
  // A port's pcb holds no flow state: the next datagram to or from the port makes it again.
  auto& bound = impl_->udp_bound;
  if (bound.size() >= MEMP_NUM_UDP_PCB) {
    auto lru = std::min_element(bound.begin(), bound.end(), [this](uint16_t a, uint16_t b) {
      return impl_->udp_used[a] < impl_->udp_used[b];
    });
    udp_remove(impl_->udp_ports[*lru]);
    impl_->udp_ports[*lru] = nullptr;
    *lru = bound.back();
    bound.pop_back();
  }
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return nullptr;  // no pcb left: the datagram is refused
  if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(pcb);
    return nullptr;
  }
  udp_recv(pcb, Hooks::UdpReceive, this);
  slot = pcb;
  bound.push_back(port);
  return pcb;
}

err_t Stack::SendUdp(pbuf* datagram, const ip_addr_t* from, uint16_t from_port, const ip_addr_t* to,
                     uint16_t to_port) {
  udp_pcb* pcb = EnsureUdpPort(from_port);
  if (pcb == nullptr) return ERR_MEM;
  // The source is given explicitly: the interface's own address is whatever the last inbound
  // packet was sent to.
  return udp_sendto_if_src(pcb, datagram, to, to_port, &impl_->netif, from);
}

}  // namespace qv::userstack

extern "C" {

int qv_lwip_ip4_input_hook(struct pbuf* p, struct netif* inp) {
  return qv::userstack::Hooks::Ip4Input(p, inp);
}
int qv_lwip_ip6_input_hook(struct pbuf* p, struct netif* inp) {
  return qv::userstack::Hooks::Ip6Input(p, inp);
}

u32_t* qv_lwip_tcp_out_opts(struct pbuf*, struct tcp_hdr* hdr, const struct tcp_pcb* pcb, u32_t* opts) {
  return qv::userstack::Hooks::OutOptions(hdr, pcb, opts);
}

u32_t qv_lwip_tcp_isn(const struct ip_addr*, u16_t, const struct ip_addr*, u16_t) {
  return static_cast<u32_t>(arc4random());
}

void qv_lwip_assert_core_locked(void) {
  if (qv::userstack::g_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    std::fprintf(stderr, "lwip: called from a thread that does not own the stack\n");
    std::abort();
  }
}

void qv_lwip_platform_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::abort();
}

// Milliseconds on a clock that never jumps; the timers only compare differences.
u32_t sys_now(void) {
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

}  // extern "C"
