/*
 * zark_lwip_netif: the stack interface's init and output hooks (see the
 * header). Threads: the stack thread, core lock held.
 */
#include "zark_lwip_netif.h"

#include <arpa/inet.h>

#include "lwip/pbuf.h"
#include "vas.h"
#include "zark_lwip.h"
#include "zark_lwip_peers.h"

namespace vel {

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
  // Every packet is at most one MTU; the buffer only guards the copy.
  uint8_t buf[4096];
  assert_(p->tot_len < sizeof(buf));
  u16_t buflen = pbuf_copy_partial(p, buf, p->tot_len, 0);
  assert_(buflen == p->tot_len);

  auto *lwip = static_cast<zark_lwip *>(netif->state);
  zark_lwip_peers *peers = lwip != nullptr ? lwip->peers() : nullptr;
  if (peers == nullptr) return ERR_OK;  // no manager (yet, or any more)
  uint32_t dst = ipaddr != nullptr ? ip4_addr_get_u32(ipaddr) : 0;
  peers->netif_output(buf, buflen, zark_lwip_next_hop(dst));
  return ERR_OK;
}

}  // namespace vel
