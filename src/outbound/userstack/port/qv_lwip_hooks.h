#pragma once
// Hooks the stack calls into our code (implemented in stack.cpp with C linkage).
#include "lwip/arch.h"

#ifdef __cplusplus
extern "C" {
#endif
struct pbuf;
struct netif;
struct ip_addr;

// Claims an inbound packet's destination for the interface and makes sure a listener exists
// for a SYN's port. Returns 0 (the stack goes on with the packet), never eats it.
int qv_lwip_ip4_input_hook(struct pbuf* p, struct netif* inp);
int qv_lwip_ip6_input_hook(struct pbuf* p, struct netif* inp);
// Unpredictable initial sequence numbers.
u32_t qv_lwip_tcp_isn(const struct ip_addr* local_ip, u16_t local_port, const struct ip_addr* remote_ip,
                      u16_t remote_port);
struct tcp_hdr;
struct tcp_pcb;
// Keeps the MSS a SYN announces within the interface's MTU, whatever size of segment the
// interface lets the stack send.
u32_t* qv_lwip_tcp_out_opts(struct pbuf* p, struct tcp_hdr* hdr, const struct tcp_pcb* pcb, u32_t* opts);
#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_IP4_INPUT(p, inp) qv_lwip_ip4_input_hook((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp) qv_lwip_ip6_input_hook((p), (inp))
#define LWIP_HOOK_TCP_ISN(lip, lport, rip, rport) qv_lwip_tcp_isn((lip), (lport), (rip), (rport))
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) qv_lwip_tcp_out_opts((p), (hdr), (pcb), (opts))
