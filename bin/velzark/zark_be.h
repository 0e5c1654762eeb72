/*
 * zark_be: loads and stores of the big-endian fields of packet headers,
 * and the IPv4 and TCP values they are compared with, for the code that
 * reads and rewrites headers on the data path (the TUN device's merging
 * and cutting, the stack's output batch). Pure; any thread.
 */
#ifndef ZARK_BE_H
#define ZARK_BE_H

#include <stdint.h>

namespace vel {

inline constexpr uint8_t k_ip_proto_tcp = 6;
inline constexpr uint8_t k_tcp_fin = 0x01;
inline constexpr uint8_t k_tcp_psh = 0x08;
inline constexpr uint8_t k_tcp_ack = 0x10;
inline constexpr uint8_t k_tcp_cwr = 0x80;
// Of the TCP checksum, from the start of the TCP header.
inline constexpr uint16_t k_tcp_csum_offset = 16;

inline uint16_t zark_load_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t zark_load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void zark_store_be16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline void zark_store_be32(uint8_t *p, uint32_t v) {
  zark_store_be16(p, uint16_t(v >> 16));
  zark_store_be16(p + 2, uint16_t(v));
}

}  // namespace vel

#endif
