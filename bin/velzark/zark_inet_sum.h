/*
 * zark_inet_sum: the Internet checksum's one's-complement sum (RFC 1071),
 * shared by the packets the daemon makes itself (the client's echo probe,
 * the IPv6 "no route" answer). Pure; any thread.
 */
#ifndef ZARK_INET_SUM_H
#define ZARK_INET_SUM_H

#include <stddef.h>
#include <stdint.h>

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

}  // namespace vel

#endif
