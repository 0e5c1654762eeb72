/*
 * zark_lwip_netif: the stack interface's init and output hooks (see the
 * header). Threads: the stack thread, core lock held; the output batch is
 * that thread's alone.
 */
#include "zark_lwip_netif.h"

#include <arpa/inet.h>

#include <array>

#include "lwip/pbuf.h"
#include "vas.h"
#include "zark_lwip.h"
#include "zark_lwip_peers.h"

namespace vel {

namespace {

// Packets sent during an input batch, in order, with their next hops.
struct output_batch {
  struct slot {
    uint32_t nexthop;
    uint16_t len;
    uint8_t bytes[k_zark_tunnel_mtu];
  };
  std::array<slot, k_zark_lwip_output_batch> slots GUARDED_BY(g_lwip_core);
  size_t count GUARDED_BY(g_lwip_core) = 0;
  int scopes GUARDED_BY(g_lwip_core) = 0;  // zark_lwip_output_batch objects alive
};

output_batch &the_output_batch() {
  static output_batch *batch = new output_batch;  // lives as long as the stack
  return *batch;
}

zark_lwip_peers *peers_of(struct netif *netif) {
  auto *lwip = static_cast<zark_lwip *>(netif->state);
  return lwip != nullptr ? lwip->peers() : nullptr;
}

// Hands on what the output batch holds (nothing when empty).
void flush(struct netif *netif) REQUIRES(g_lwip_core) {
  LWIP_ASSERT_CORE_LOCKED();
  output_batch &batch = the_output_batch();
  if (batch.count == 0) return;
  zark_lwip_peers *peers = peers_of(netif);
  if (peers != nullptr) {
    // Runs of one next hop keep the order of the packets for every peer.
    std::array<zark_packet, k_zark_lwip_output_batch> run;
    size_t start = 0;
    while (start < batch.count) {
      uint32_t hop = batch.slots[start].nexthop;
      size_t n = 0;
      while (start + n < batch.count && batch.slots[start + n].nexthop == hop) {
        run[n] = {batch.slots[start + n].bytes, batch.slots[start + n].len};
        n++;
      }
      peers->netif_output_batch(run.data(), n, hop);
      start += n;
    }
  }
  batch.count = 0;
}

}  // namespace

zark_lwip_output_batch::zark_lwip_output_batch(struct netif *netif) : m_netif(netif) {
  LWIP_ASSERT_CORE_LOCKED();
  the_output_batch().scopes++;
}

zark_lwip_output_batch::~zark_lwip_output_batch() {
  LWIP_ASSERT_CORE_LOCKED();
  if (--the_output_batch().scopes == 0) flush(m_netif);
}

uint32_t zark_lwip_next_hop(uint32_t dst) {
  if ((ntohl(dst) & k_zark_tunnel_mask) == k_zark_tunnel_net) return dst;
  return htonl(k_zark_tunnel_gw);
}

err_t zark_lwip_netif_init(struct netif *netif) {
  LWIP_ASSERT_CORE_LOCKED();
  netif->name[0] = 'z';
  netif->name[1] = 'k';
  // Up and link up are set by the start-up once the interface is added.
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ACCEPT_ANY;
  netif->mtu = k_zark_tunnel_mtu;
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
  netif->mtu6 = k_zark_tunnel_mtu;
#endif
  netif->output = zark_lwip_netif_output;
  // IPv6: netif_add's default output drops every packet.
  return ERR_OK;
}

err_t zark_lwip_netif_output(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr) {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip_peers *peers = peers_of(netif);
  if (peers == nullptr) return ERR_OK;  // no manager (yet, or any more)
  uint32_t dst = ipaddr != nullptr ? ip4_addr_get_u32(ipaddr) : 0;
  uint32_t hop = zark_lwip_next_hop(dst);

  output_batch &batch = the_output_batch();
  if (batch.scopes > 0 && p->tot_len <= k_zark_tunnel_mtu) {
    if (batch.count == batch.slots.size()) flush(netif);
    output_batch::slot &slot = batch.slots[batch.count];
    slot.nexthop = hop;
    slot.len = pbuf_copy_partial(p, slot.bytes, p->tot_len, 0);
    assert_(slot.len == p->tot_len);
    batch.count++;
    return ERR_OK;
  }

  // Every packet is at most one MTU; the buffer only guards the copy.
  uint8_t buf[4096];
  assert_(p->tot_len < sizeof(buf));
  u16_t buflen = pbuf_copy_partial(p, buf, p->tot_len, 0);
  assert_(buflen == p->tot_len);
  peers->netif_output(buf, buflen, hop);
  return ERR_OK;
}

}  // namespace vel
