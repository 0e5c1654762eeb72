/*
 * zark_packet: one packet of a batch on the data path, in both directions
 * (the client's TUN reader and the exit node's stack towards the ICE
 * channel, and back): where its bytes are and how many. The bytes stay
 * their owner's. Neither the stack nor the ICE adapter comes in with it.
 *
 * zark_send_slices: the one way a batch is handed to a sender that takes
 * at most so many packets per call.
 *
 * Threads: plain data; any.
 */
#ifndef ZARK_PACKET_H
#define ZARK_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstddef>

namespace vel {

struct zark_packet {
  const uint8_t *data = nullptr;
  size_t size = 0;

  constexpr zark_packet() = default;
  constexpr zark_packet(const uint8_t *bytes, size_t n) : data(bytes), size(n) {}
  // The ICE library and the tunnel tools see bytes as char.
  zark_packet(const char *bytes, size_t n)
      : data(reinterpret_cast<const uint8_t *>(bytes)), size(n) {}
  constexpr zark_packet(std::nullptr_t, size_t n) : size(n) {}

  const char *chars() const { return reinterpret_cast<const char *>(data); }
};

// Hands count packets to send in order, in slices of at most max:
// send(first, n) returns how many of its n packets went (fewer ends the
// batch: the rest are not sent) or a negative error. Returns how many went
// in all, or the first slice's error when nothing went.
template <typename Send>
int zark_send_slices(const zark_packet *packets, size_t count, size_t max, Send &&send) {
  size_t sent = 0;
  while (sent < count) {
    size_t n = std::min(count - sent, max);
    int rc = send(packets + sent, n);
    if (rc < 0) return sent == 0 ? rc : static_cast<int>(sent);
    sent += static_cast<size_t>(rc);
    if (static_cast<size_t>(rc) < n) break;
  }
  return static_cast<int>(sent);
}

}  // namespace vel

#endif
