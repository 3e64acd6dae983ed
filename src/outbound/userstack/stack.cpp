#include "outbound/userstack/stack.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

namespace qv::userstack {
namespace {

// The thread that owns lwIP's state (the creator of the current or last Stack).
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

}  // namespace

struct Stack::Impl {
  struct netif netif {};
  std::bitset<65536> listening;
  std::vector<udp_pcb*> udp_ports = std::vector<udp_pcb*>(65536, nullptr);
  std::vector<uint16_t> udp_bound;  // ports with a pcb in udp_ports
  // When each port last saw a SYN or a datagram: the pools of listeners and UDP pcbs are
  // fixed, so once one is full the port unused the longest gives its pcb up.
  uint64_t tick = 0;
  std::vector<uint64_t> tcp_used = std::vector<uint64_t>(65536, 0);
  std::vector<uint64_t> udp_used = std::vector<uint64_t>(65536, 0);
};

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
      s->EnsureListener(Load16(b + ihl + 2));
    } else if (first_fragment && b[9] == IP_PROTO_UDP && p->len >= ihl + UDP_HLEN && s->options_.udp) {
      s->EnsureUdpPort(Load16(b + ihl + 2));
    }
    return 0;
  }

  static int Ip6Input(pbuf* p, struct netif* inp) {
    Stack* s = g_stack;
    if (s == nullptr || inp != &s->impl_->netif || p->len < IP6_HLEN) return 0;
    const auto* b = static_cast<const uint8_t*>(p->payload);
    ip6_addr_t dest;
    std::memcpy(dest.addr, b + 24, sizeof dest.addr);
    if (ip6_addr_isany(&dest) || ip6_addr_ismulticast(&dest)) return 0;
    ip6_addr_copy(*ip_2_ip6(&inp->ip6_addr[0]), dest);
    // A SYN straight after the fixed header; connection requests carry no extension headers
    // in practice, and one that does is reset by the stack like any SYN to a closed port.
    if (b[6] == IP6_NEXTH_TCP && p->len >= IP6_HLEN + TCP_HLEN && IsConnectionRequest(b + IP6_HLEN)) {
      s->EnsureListener(Load16(b + IP6_HLEN + 2));
    } else if (b[6] == IP6_NEXTH_UDP && p->len >= IP6_HLEN + UDP_HLEN && s->options_.udp) {
      s->EnsureUdpPort(Load16(b + IP6_HLEN + 2));
    }
    return 0;
  }

  static err_t Output4(struct netif* n, pbuf* p, const ip4_addr_t*) {
    static_cast<Stack*>(n->state)->options_.output(p);
    return ERR_OK;
  }

  static err_t Output6(struct netif* n, pbuf* p, const ip6_addr_t*) {
    static_cast<Stack*>(n->state)->options_.output(p);
    return ERR_OK;
  }

  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    tcp_nagle_disable(pcb);
    return static_cast<Stack*>(arg)->options_.accept(pcb);
  }

  static void UdpReceive(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* src, u16_t src_port) {
    static_cast<Stack*>(arg)->options_.udp(p, src, src_port, ip_current_dest_addr(), pcb->local_port);
  }

  static err_t InterfaceInit(struct netif* n) {
    auto* s = static_cast<Stack*>(n->state);
    n->name[0] = 'q';
    n->name[1] = 'v';
    n->mtu = s->options_.mtu;
    n->output = Output4;
    n->output_ip6 = Output6;
    n->flags = 0;  // point to point: no broadcast, no ARP
    return ERR_OK;
  }
};

base::Result<std::unique_ptr<Stack>> Stack::New(Options options) {
  if (!options.output || !options.accept)
    return base::New("lwip: the output and accept callbacks are required");
  if (options.mtu < 1280) return base::Errorf("lwip: MTU %d is below IPv6's minimum of 1280", options.mtu);
  if (g_stack != nullptr) return base::New("lwip: a stack already exists in this process");
  g_owner.store(std::this_thread::get_id());
  std::call_once(g_init_once, [] { lwip_init(); });
  std::unique_ptr<Stack> s(new Stack(std::move(options)));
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
}

netif* Stack::Interface() {
  return &impl_->netif;
}

base::Error Stack::Input(std::span<const uint8_t> packet) {
  if (packet.empty()) return base::New("lwip: empty packet");
  if (packet.size() > 0xffff) return base::Errorf("lwip: packet of %d bytes is too long", packet.size());
  uint8_t version = packet[0] >> 4;
  if (version != 4 && version != 6) return base::Errorf("lwip: packet of IP version %d", version);
  auto len = static_cast<u16_t>(packet.size());
  pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
  if (p == nullptr) p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
  if (p == nullptr) return base::New("lwip: no packet buffer left");
  pbuf_take(p, packet.data(), len);
  Inject(p);
  return {};
}

void Stack::Inject(pbuf* packet) {
  if (impl_->netif.input(packet, &impl_->netif) != ERR_OK) pbuf_free(packet);
}

std::chrono::milliseconds Stack::Poll() {
  sys_check_timeouts();
  return std::chrono::milliseconds(sys_timeouts_sleeptime());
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
