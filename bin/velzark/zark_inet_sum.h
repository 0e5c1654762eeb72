/*
 * zark_inet_sum: the Internet checksum's one's-complement sum (RFC 1071),
 * shared by the packets the daemon makes itself (the client's echo probe,
 * the IPv6 "no route" answer) and the TUN device's merging and splitting
 * of TCP segments. Pure; any thread.
 */
#ifndef ZARK_INET_SUM_H
#define ZARK_INET_SUM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vel {

// Adds len bytes, as big-endian 16-bit words (an odd last byte padded with
// zero), to sum.
inline uint32_t zark_inet_sum(const uint8_t *p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (len & 1) sum += uint32_t(p[len - 1]) << 8;
  return sum;
}

// Folds the carries in and complements: the checksum field's value.
inline uint16_t zark_inet_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// The same sum for the data path, eight bytes at a time in the host's byte
// order: a result folded by zark_ones_fold is stored back as it was loaded
// (memcpy), and then is right in either byte order.
inline uint64_t zark_ones_add(uint64_t acc, uint64_t v) {
  acc += v;
  return acc + (acc < v);
}

inline uint64_t zark_ones_sum(const uint8_t *p, size_t n, uint64_t acc = 0) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    acc = zark_ones_add(acc, w);
  }
  if (n > 0) {
    uint64_t w = 0;
    memcpy(&w, p, n);
    acc = zark_ones_add(acc, w);
  }
  return acc;
}

// Folds to 16 bits, not complemented: 0xffff for data whose checksum holds.
inline uint16_t zark_ones_fold(uint64_t acc) {
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(acc);
}

// The TCP or UDP pseudo-header of an IPv4 packet (ip: its header) with len
// bytes of the protocol's header and data.
inline uint64_t zark_ones_pseudo_v4(const uint8_t *ip, uint8_t proto, size_t len) {
  uint8_t pseudo[12];
  memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = proto;
  pseudo[10] = uint8_t(len >> 8);
  pseudo[11] = uint8_t(len);
  return zark_ones_sum(pseudo, sizeof pseudo);
}

}  // namespace vel

#endif
