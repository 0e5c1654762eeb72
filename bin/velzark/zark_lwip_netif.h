/*
 * zark_lwip_netif: the stack's only network interface. It answers for every
 * IPv4 destination (NETIF_FLAG_ACCEPT_ANY) and hands every IPv4 packet the
 * stack sends to the peer server manager, addressed to its next hop in the
 * tunnel network.
 *
 * While a stack job that may send several packets runs (zark_lwip's drain
 * of a batch of input packets: ACKs and the segments those ACKs let go; the
 * TCP proxy's write of data from the remote), what the stack sends is held
 * in an output batch (zark_lwip_output_batch below) and handed on in runs
 * per next hop when the job ends, or when the output batch is full; the
 * peer's ICE connection then sends a run with one system call. Outside such
 * jobs every packet goes at once. Within a batch, a bare acknowledgement
 * replaces the connection's earlier one (zark_lwip_ack_supersedes): a run
 * of uploaded segments is answered once, not every second segment.
 *
 * Threads: the init hook, the output hook and the output batch run with the
 * core lock held, on the stack thread or on a thread that feeds the stack
 * directly (the ICE library's thread, the proxies' back-end); zark_lwip_next_hop is pure and runs
 * anywhere.
 */
#ifndef ZARK_LWIP_NETIF_H
#define ZARK_LWIP_NETIF_H

#include <stddef.h>
#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "zark_tunnel_plan.h"

namespace vel {

// The tunnel address a packet for dst goes to (both in network byte order):
// dst itself inside 10.155.0.0/16, the gateway 10.155.0.1 for anything else.
uint32_t zark_lwip_next_hop(uint32_t dst);

// Whether a bare acknowledgement the stack sends makes an earlier one of the
// same output batch needless, so that only the newest goes: both IPv4 TCP,
// ACK alone, no options, no data, the same connection and sequence number,
// the later one acknowledging more (its window is the current one). A
// repeated acknowledgement (the same number) is kept: the sender counts
// those. The kernel's receive offload likewise answers a run of segments
// with one acknowledgement.
bool zark_lwip_ack_supersedes(const uint8_t *later, size_t later_len, const uint8_t *earlier,
                              size_t earlier_len);

// Interface init hook for netif_add: name, flags, MTU and output hooks.
err_t zark_lwip_netif_init(struct netif *netif);

// The interface's IPv4 output hook: copies the packet out of its buffer
// chain and gives it to the peer server manager of the zark_lwip object in
// netif->state (dropped when there is none), at once or, during an input
// batch, through the output batch. Always reports success.
err_t zark_lwip_netif_output(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr);

// Packets the output batch holds at most before it is handed on.
inline constexpr size_t k_zark_lwip_output_batch = 64;

// Stack thread, core lock held: while one lives, what the stack sends
// through netif waits in the output batch; the last one to go hands the
// batch on. Scopes may nest.
class zark_lwip_output_batch {
 public:
  explicit zark_lwip_output_batch(struct netif *netif);
  ~zark_lwip_output_batch();
  zark_lwip_output_batch(const zark_lwip_output_batch &) = delete;
  zark_lwip_output_batch &operator=(const zark_lwip_output_batch &) = delete;

 private:
  struct netif *m_netif;
};

}  // namespace vel

#endif
