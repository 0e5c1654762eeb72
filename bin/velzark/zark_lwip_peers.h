/*
 * zark_lwip_peers: what the stack glue and its proxies need of the peer
 * server manager. The manager implements it and registers itself with
 * zark_lwip::set_peer_server_manager; a test or a harness may stand in.
 * Threads: netif_output and netif_output_batch run with the stack's core
 * lock held, on the stack thread or on a thread that feeds the stack itself
 * (the ICE library's, the back-end); get_origin_ip_from_local_ip under the
 * core lock too and on the back-end thread (the proxies' access log).
 * Both take the manager's own lock, after any proxy session lock.
 */
#ifndef ZARK_LWIP_PEERS_H
#define ZARK_LWIP_PEERS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zark_packet.h"

namespace vel {

class zark_lwip_peers {
 public:
  // One packet that the stack sends, IP header first, at most one MTU long.
  // nexthop (network byte order) is the tunnel address of the peer it goes
  // to: the destination itself inside the tunnel network, else the gateway.
  // A packet whose next hop matches no peer is dropped without a log line.
  virtual void netif_output(const uint8_t *buf, uint16_t len, uint32_t nexthop) = 0;

  // count packets in order (IP header first, each at most one MTU long), all
  // for the same next hop: what the stack sent while it took in one batch of
  // input. The same as netif_output for each, which is what this default
  // does; a manager can hand the run on at once.
  virtual void netif_output_batch(const zark_packet *packets, size_t count, uint32_t nexthop) {
    for (size_t i = 0; i < count; i++)
      netif_output(packets[i].data, static_cast<uint16_t>(packets[i].size), nexthop);
  }

  // The origin address of the peer whose tunnel address is local_ip
  // (network byte order), or the empty text when no peer has it.
  virtual std::string get_origin_ip_from_local_ip(uint32_t local_ip) = 0;

 protected:
  ~zark_lwip_peers() = default;
};

}  // namespace vel

#endif
