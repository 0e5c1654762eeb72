/*
 * zark_lwip_netif: the stack interface's init and output hooks (see the
 * header). Threads: the stack thread, core lock held; the output batch is
 * that thread's alone.
 */
#include "zark_lwip_netif.h"

#include <arpa/inet.h>
#include <string.h>

#include <array>

#include "lwip/pbuf.h"
#include "vas.h"
#include "zark_be.h"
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

// Slots looked back at for the connection's earlier acknowledgement.
constexpr size_t k_ack_look_back = 16;
constexpr size_t k_bare_ack_len = 40;  // IPv4 and TCP headers without options

bool is_bare_ack(const uint8_t *p, size_t len) {
  return len == k_bare_ack_len && p[0] == 0x45 && p[9] == k_ip_proto_tcp && (p[6] & 0x3f) == 0 &&
         p[7] == 0 && p[32] == 0x50 && p[33] == k_tcp_ack;
}

// Addresses and ports: one connection.
bool same_connection(const uint8_t *a, const uint8_t *b) { return memcmp(a + 12, b + 12, 12) == 0; }

output_batch &the_output_batch() {
  static output_batch *batch = new output_batch;  // lives as long as the stack
  return *batch;
}

zark_lwip_peers *peers_of(struct netif *netif) {
  auto *lwip = static_cast<zark_lwip *>(netif->state);
  return lwip != nullptr ? lwip->peers() : nullptr;
}

// The newest slot is a bare acknowledgement: the connection's latest
// packet before it in the batch, when an acknowledgement it makes
// needless, is given up (length 0). No packet of the connection is looked
// past, so the order of what goes stays as the stack sent it.
void give_up_superseded_ack(output_batch &batch) REQUIRES(g_lwip_core) {
  const output_batch::slot &last = batch.slots[batch.count - 1];
  if (!is_bare_ack(last.bytes, last.len)) return;
  const size_t oldest = batch.count > k_ack_look_back + 1 ? batch.count - 1 - k_ack_look_back : 0;
  for (size_t i = batch.count - 1; i-- > oldest;) {
    output_batch::slot &earlier = batch.slots[i];
    if (earlier.len == 0 || earlier.nexthop != last.nexthop || earlier.len < 24 ||
        !same_connection(earlier.bytes, last.bytes))
      continue;
    if (zark_lwip_ack_supersedes(last.bytes, last.len, earlier.bytes, earlier.len)) earlier.len = 0;
    return;
  }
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
      size_t k = 0;  // slots of the run, those given up included
      while (start + k < batch.count && batch.slots[start + k].nexthop == hop) {
        const output_batch::slot &slot = batch.slots[start + k];
        if (slot.len > 0) run[n++] = {slot.bytes, slot.len};
        k++;
      }
      if (n > 0) peers->netif_output_batch(run.data(), n, hop);
      start += k;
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

bool zark_lwip_ack_supersedes(const uint8_t *later, size_t later_len, const uint8_t *earlier,
                              size_t earlier_len) {
  if (!is_bare_ack(later, later_len) || !is_bare_ack(earlier, earlier_len)) return false;
  if (!same_connection(later, earlier) || memcmp(later + 24, earlier + 24, 4) != 0) return false;
  // Sequence arithmetic: later acknowledges more, within half the space.
  return int32_t(zark_load_be32(later + 28) - zark_load_be32(earlier + 28)) > 0;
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
    give_up_superseded_ack(batch);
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
