/*
 * zark_ice_direct: the send path of a selected plain UDP pair that skips
 * libnice. It holds a duplicate of the pair's socket (so it stays open while
 * a sender still uses it, whatever libnice closes) and the remote's address,
 * and sends with sendmmsg: no agent lock, which the library thread holds
 * while it reads, and none of libnice's per-datagram work. Consecutive
 * datagrams of one size (a bulk transfer's full segments) go as one message
 * that the kernel cuts into those datagrams at the device (UDP_SEGMENT), so
 * the host's UDP, IP and netfilter path runs once per run instead of once
 * per datagram. The datagrams on the wire are those libnice would send
 * (same socket, same destination, payload unchanged, one per datagram).
 * Relayed pairs are not for it: libnice wraps those for the TURN server.
 *
 * Threads: a route's socket and destination never change once made; send()
 * may run on any number of threads at once. The ICE adapter swaps whole
 * routes under its own lock.
 */
#ifndef ZARK_ICE_DIRECT_H
#define ZARK_ICE_DIRECT_H

#include <sys/socket.h>

#include <atomic>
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

  // Whether runs of equal datagrams still go as one message: false once the
  // system refused such a message (a device without checksum offload, or a
  // socket that sends without UDP checksums); from then on every datagram
  // is its own message.
  bool segments() const { return m_segments.load(std::memory_order_relaxed); }

 private:
  zark_ice_direct_route() = default;
  // One slice: how many datagrams went, 0 when the buffer is full, or
  // ZARK_ICE_ERR_FAILED. A refused run is sent again datagram by datagram.
  int send_slice(const zark_packet *slice, size_t n) const;
  // One sendmmsg call (retried when interrupted), runs as one message each
  // or every datagram alone; returns as send_slice.
  int send_messages(const zark_packet *slice, size_t n, bool runs) const;
  odr_fd m_fd;
  struct sockaddr_storage m_to {};
  socklen_t m_to_len = 0;
  mutable std::atomic<bool> m_segments{true};
};

// How many of the datagrams from the first on go in one message that the
// kernel cuts into them: a run of datagrams of the first one's size, the
// last of which may be shorter, within the kernel's limits. 1 for a
// datagram that goes alone. Pure, for the send and its tests.
size_t zark_ice_direct_run(const zark_packet *datagrams, size_t count);

}  // namespace vel

#endif
