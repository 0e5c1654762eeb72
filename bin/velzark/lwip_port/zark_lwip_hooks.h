/*
 * Hooks of our stack build, included by the stack's sources after their own
 * headers (LWIP_HOOK_FILENAME in lwipopts.h).
 *
 * Initial sequence numbers: the stock stack counts them up from a fixed
 * start, so one peer could guess the numbers of another peer's connections
 * through the shared stack; each connection gets a random one instead.
 *
 * Handshakes per client: every segment that reaches the listener passes
 * zark_lwip_syn_admit (zark_lwip_syn_guard.h) first, which drops the SYN of
 * a client that already has its share of handshakes in progress, so one
 * client cannot fill the listener's backlog for everyone. Segments of
 * existing connections only cost the state comparison.
 *
 * Threads: the stack thread.
 */
#ifndef ZARK_LWIP_HOOKS_H
#define ZARK_LWIP_HOOKS_H

#include <stdlib.h>

#include "lwip/err.h"

#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) ((u32_t)arc4random())

struct tcp_pcb;
struct tcp_hdr;
#ifdef __cplusplus
extern "C" {
#endif
err_t zark_lwip_syn_admit(const struct tcp_pcb *listener, const struct tcp_hdr *hdr);
#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  ((pcb)->state == LISTEN ? zark_lwip_syn_admit((const struct tcp_pcb *)(pcb), (hdr)) : ERR_OK)

#endif
