/*
 * zark_lwip_syn_guard: the per-client share of the listener's backlog (see
 * the header). Threads: the stack thread, core lock held.
 */
#include "zark_lwip_syn_guard.h"

#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"
#include "zark_lwip.h"

namespace vel {

int zark_lwip_half_open_from(const ip_addr_t *src, int limit) {
  LWIP_ASSERT_CORE_LOCKED();
  int count = 0;
  for (const struct tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr && count < limit;
       pcb = pcb->next) {
    if (pcb->state == SYN_RCVD && ip_addr_cmp(&pcb->remote_ip, src)) count++;
  }
  return count;
}

}  // namespace vel

extern "C" err_t zark_lwip_syn_admit(const struct tcp_pcb *listener, const struct tcp_hdr *hdr) {
  LWIP_ASSERT_CORE_LOCKED();
  (void)listener;
  // The listener itself resets an ACK and ignores a RST; only a SYN makes a
  // connection.
  if ((TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK | TCP_RST)) != TCP_SYN) return ERR_OK;
  const ip_addr_t *src = ip_current_src_addr();
  int half_open = vel::zark_lwip_half_open_from(src, vel::k_zark_half_open_per_client);
  if (half_open < vel::k_zark_half_open_per_client) return ERR_OK;
  vel::zark_lwip::syn_dropped(src, half_open);
  return ERR_ABRT;  // dropped, without an answer
}
