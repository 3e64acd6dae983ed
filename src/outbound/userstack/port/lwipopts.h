#pragma once
// Build options of the user-space TCP/IP stack that terminates the host's connections
// behind the TUN adapter. One stack thread, no OS layer, no sockets: the engine drives
// the raw callback API and the timers itself.

// --- threading: one thread, no RTOS layer ------------------------------------------------
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_TIMERS 1
// Every entry into the stack checks that it comes from the thread that owns it.
#ifdef __cplusplus
extern "C" {
#endif
void qv_lwip_assert_core_locked(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() qv_lwip_assert_core_locked()

// --- protocols -----------------------------------------------------------------------------
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_ALTCP 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 128
#define MEMP_NUM_REASSDATA 32
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
// On 64-bit hosts the reassembly bookkeeping does not fit in the fragment header it would overlay.
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_ADDRESS_LIFETIMES 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_ND6_QUEUEING 0
// One point-to-point interface: every route goes through it.
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

// --- memory --------------------------------------------------------------------------------
// The heap (send-buffer copies, outgoing headers, RAM pbufs) comes from the C library: with
// thousands of flows a fixed arena would either be huge or run dry. MEM_SIZE is then unused.
#define MEM_LIBC_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEM_SIZE (1024 * 1024)
// Protocol control blocks, segments and pbufs come from the C library too, as they are
// needed: fixed pools would be touched whole at start (some 7 MB for these counts) however
// few flows there are. The C library's per-thread caches serve the stack thread's small
// blocks without a lock. The counts below are then no bounds of lwIP's own: the stack
// keeps its own bounds of listeners, UDP ports, connection attempts and connections in
// TIME-WAIT (stack.cpp), which were what the pools bounded.
#define MEMP_MEM_MALLOC 1
#define MEMP_NUM_TCP_PCB 8192
// One listener per destination port that has seen a SYN.
#define MEMP_NUM_TCP_PCB_LISTEN 4096
#define MEMP_NUM_TCP_SEG 32768
#define MEMP_NUM_UDP_PCB 2048
#define MEMP_NUM_PBUF 4096
#define MEMP_NUM_FRAG_PBUF 256
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 4)
// Inbound packets are copied into RAM pbufs of their own size (stack.cpp); the pool is unused.
#define PBUF_POOL_SIZE 2048
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0

// --- TCP -----------------------------------------------------------------------------------
#define TCP_MSS 1460
// Large windows and send buffers so that a long fat path is not window-limited.
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
// Space that counts as writable again (kept below the 16-bit limit lwIP checks).
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_LISTEN_BACKLOG 0
// A port's listener is closed when the listener pool runs out and made again on the next
// SYN; it must be able to bind while connections it accepted earlier are still open.
#define SO_REUSE 1
#define TCP_CALCULATE_EFF_SEND_MSS 1
// No checksum while the data is handed over: the engine lends its bytes without a copy, and
// a large segment's checksum is left to whoever cuts it (stack.cpp), so a sum taken here would
// only cost time.
#define LWIP_CHECKSUM_ON_COPY 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

// --- checksums -----------------------------------------------------------------------------
// Packets from the TUN adapter are memory copies made by the host's own stack, which has
// already summed them, so checking again only costs time. What we send is summed: the host
// checks it.
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
// So that the stack can leave the TCP checksum of a large segment to the interface, which
// only sums what goes out at or below the MTU (see stack.cpp).
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

// --- statistics and debugging ----------------------------------------------------------------
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define MIB2_STATS 0
#define LWIP_DEBUG 0

// --- hooks ---------------------------------------------------------------------------------
#define LWIP_HOOK_FILENAME "qv_lwip_hooks.h"
