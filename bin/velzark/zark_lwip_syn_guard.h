/*
 * zark_lwip_syn_guard: a share of the listener's backlog per client. The
 * glue's one listener takes every new TCP connection of every client, and
 * its backlog (255 connections whose handshake has not completed) is shared
 * by all. A client that sends SYNs and never completes them would fill it
 * and keep every client off TCP until the stack gives the handshakes up
 * (20 s). So a SYN from a client that already has
 * k_zark_half_open_per_client handshakes in progress is dropped without an
 * answer (its device sends it again later), and other clients still
 * connect.
 *
 * The count is taken from the stack's own connections (those in SYN_RCVD
 * whose remote address is the client's) when a SYN reaches the listener, so
 * it cannot drift from what the stack holds; walking the connection list
 * costs what the stack's own look-up of the same segment has just cost.
 *
 * Threads: whichever thread feeds the stack, core lock held (the stack's
 * input hook LWIP_HOOK_TCP_INPACKET_PCB, lwip_port/zark_lwip_hooks.h): the
 * stack thread or the ICE library's thread.
 */
#ifndef ZARK_LWIP_SYN_GUARD_H
#define ZARK_LWIP_SYN_GUARD_H

#include "lwip/err.h"
#include "lwip/ip_addr.h"

struct tcp_pcb;
struct tcp_hdr;

namespace vel {

// Handshakes one client may have in progress. A browser opens at most 6
// connections per host and about 256 in all, and a page load starts a few
// dozen within one round trip through the tunnel, the time a handshake
// stays open here; 64 leaves that room twice over, while one client alone
// can take at most a quarter of the listener's backlog of 255.
inline constexpr int k_zark_half_open_per_client = 64;

// Connections in SYN_RCVD whose remote address is src, counted up to limit.
int zark_lwip_half_open_from(const ip_addr_t *src, int limit);

}  // namespace vel

extern "C" {
// The input hook: ERR_OK lets the segment reach the listener; anything else
// drops it. Only a SYN (without ACK or RST) is looked at.
err_t zark_lwip_syn_admit(const struct tcp_pcb *listener, const struct tcp_hdr *hdr);
}

#endif
