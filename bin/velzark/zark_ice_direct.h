/*
 * zark_ice_direct: the send path of a selected plain UDP pair that skips
 * libnice. It holds a duplicate of the pair's socket (so it stays open while
 * a sender still uses it, whatever libnice closes) and the remote's address,
 * and sends with sendmmsg: no agent lock, which the library thread holds
 * while it reads, and none of libnice's per-datagram work. The datagrams on
 * the wire are those libnice would send (same socket, same destination,
 * payload unchanged). Relayed pairs are not for it: libnice wraps those for
 * the TURN server.
 *
 * Threads: a route never changes once made; send() may run on any number of
 * threads at once. The ICE adapter swaps whole routes under its own lock.
 */
#ifndef ZARK_ICE_DIRECT_H
#define ZARK_ICE_DIRECT_H

#include <sys/socket.h>

#include <cstddef>
#include <memory>

#include "odr_fd.h"
#include "zark_ice.h"

namespace vel {

class zark_ice_direct_route {
 public:
  // A route over a duplicate of socket_fd to the address `to`; null when the
  // socket cannot be duplicated or the address is not IPv4 or IPv6 (the
  // caller then sends through libnice, as without a route).
  static std::shared_ptr<const zark_ice_direct_route> open(int socket_fd,
                                                           const struct sockaddr *to);

  // count datagrams in order, one system call per k_zark_ice_send_batch_max
  // of them, without waiting. Returns how many went: fewer than count when
  // the socket's buffer filled up (the rest are not sent), or
  // ZARK_ICE_ERR_FAILED when the system refused the first one. The caller
  // has checked the datagrams (sizes, null bytes).
  int send(const zark_packet *datagrams, size_t count) const;

  int fd() const { return m_fd.get(); }

 private:
  zark_ice_direct_route() = default;
  // One sendmmsg call (retried when interrupted): how many went, 0 when the
  // buffer is full, or ZARK_ICE_ERR_FAILED.
  int send_slice(const zark_packet *slice, size_t n) const;
  odr_fd m_fd;
  struct sockaddr_storage m_to {};
  socklen_t m_to_len = 0;
};

}  // namespace vel

#endif
