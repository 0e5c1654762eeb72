/*
 * Build configuration of the exit node's user-space TCP/IP stack (lwIP with
 * its Unix port). Read by every stack source file and by the stack glue.
 *
 * One interface that answers for every IPv4 destination, one stack thread
 * ("tcpip_thread") with core locking, and no fixed pools: every buffer, PCB,
 * message and timeout comes from malloc, so the number of connections is
 * bounded by memory alone.
 */
#ifndef VELZARK_LWIPOPTS_H
#define VELZARK_LWIPOPTS_H

/* ---- Threading: one stack thread, core locking ---- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
/* Input is queued for the stack thread, never processed on the caller's. */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_NAME "tcpip_thread"
#define TCPIP_THREAD_STACKSIZE 0
#define TCPIP_THREAD_PRIO 0
/* The Unix port's mailbox has 128 slots and holds at most 127 messages. */
#define TCPIP_MBOX_SIZE 128
#define DEFAULT_RAW_RECVMBOX_SIZE 128
#define DEFAULT_UDP_RECVMBOX_SIZE 128
#define DEFAULT_TCP_RECVMBOX_SIZE 128
#define DEFAULT_ACCEPTMBOX_SIZE 128

/* Every stack function and every glue function on the stack thread checks
 * that its caller holds the core lock ("Function called without core lock"). */
#ifndef __ASSEMBLER__
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#endif
#if defined(__cplusplus) && !defined(__ASSEMBLER__)
/* In C++ the check also tells the thread-safety analysis that the core lock
 * is held from here on (zark_lwip_core.h). */
#include "zark_lwip_core.h"
#define LWIP_ASSERT_CORE_LOCKED() vel::g_lwip_core.assert_held()
#else
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#endif
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()

/* ---- Memory: the system allocator for everything ---- */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_OVERFLOW_CHECK 0
#define MEMP_SANITY_CHECK 0

/* ---- Interfaces and address families ---- */
#define LWIP_SINGLE_NETIF 1 /* a second netif_add is "single netif already set" */
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IPV4 1
#define LWIP_IPV6 1 /* address records carry a type; only IPv4 flows are served */
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define IP_FORWARD 0
#define IP_DEFAULT_TTL 255

/* Both directions: a 4000-byte UDP reply leaves as fragments of at most the
 * 1000-byte MTU, and fragmented client datagrams are put back together. */
#define IP_FRAG 1
#define IP_REASSEMBLY 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1

/* ---- UDP ---- */
#define LWIP_UDP 1
#define LWIP_UDPLITE 0

/* ---- TCP ---- */
#define LWIP_TCP 1
#define TCP_MSS 2048                 /* a peer MSS of 0 or above this counts as this */
#define TCP_CALCULATE_EFF_SEND_MSS 1 /* 1000-byte MTU: 960-byte segments */
#define LWIP_WND_SCALE 1             /* a peer's shift count is capped at 14 */
#define TCP_RCV_SCALE 0              /* our 32768-byte window needs no shift of its own */
#define TCP_WND 32768
#define TCP_SND_BUF 32768
#define TCP_SND_QUEUELEN 64
#define TCP_SNDLOWAT (TCP_SND_BUF / 2)
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 255
#define TCP_TMR_INTERVAL 250 /* ms: fast timer; the slow timer runs every second tick */
#define TCP_QUEUE_OOSEQ 1
/* Segments that arrive beyond a gap wait for it, but never more than one
 * window of data in at most 64 buffers per connection; what lies beyond is
 * dropped and sent again by the peer. Without the bound a client sending
 * small segments with gaps pinned megabytes per connection. A full window of
 * full-sized segments is 35 buffers; each buffer holds one input packet of
 * at most the tunnel's MTU (the glue drops longer ones), so a connection's
 * queue stays below about 64 × 1 KiB. */
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 64
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

/* ---- APIs: raw PCBs on the stack thread only ---- */
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
#define LWIP_TCPIP_TIMEOUT 0
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define PPP_SUPPORT 0

/* ---- Checksums: computed and checked in software ---- */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1

/* ---- Hooks (lwip_port/zark_lwip_hooks.h): random initial sequence numbers,
 * the per-client share of the listener's backlog ---- */
#define LWIP_HOOK_FILENAME "zark_lwip_hooks.h"

/* ---- Diagnostics ----
 * Assertions stay on: the default platform assertion prints
 * "Assertion \"%s\" failed at line %d in %s\n", flushes all output and
 * aborts. Debug traces are off. */
#define LWIP_DBG_MIN_LEVEL LWIP_DBG_LEVEL_ALL
#define LWIP_DBG_TYPES_ON LWIP_DBG_OFF

#endif
