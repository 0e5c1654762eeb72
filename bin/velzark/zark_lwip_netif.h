/*
 * zark_lwip_netif: the stack's only network interface. It answers for every
 * IPv4 destination (NETIF_FLAG_ACCEPT_ANY) and hands every IPv4 packet the
 * stack sends to the peer server manager, addressed to its next hop in the
 * tunnel network.
 * Threads: the init hook and the output hook run on the stack thread with
 * the core lock held; zark_lwip_next_hop is pure and runs anywhere.
 */
#ifndef ZARK_LWIP_NETIF_H
#define ZARK_LWIP_NETIF_H

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "zark_tunnel_plan.h"

namespace vel {

// The tunnel address a packet for dst goes to (both in network byte order):
// dst itself inside 10.155.0.0/16, the gateway 10.155.0.1 for anything else.
uint32_t zark_lwip_next_hop(uint32_t dst);

// Interface init hook for netif_add: name, flags, MTU and output hooks.
err_t zark_lwip_netif_init(struct netif *netif);

// The interface's IPv4 output hook: copies the packet out of its buffer
// chain and gives it to the peer server manager of the zark_lwip object in
// netif->state (dropped when there is none). Always reports success.
err_t zark_lwip_netif_output(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr);

}  // namespace vel

#endif
