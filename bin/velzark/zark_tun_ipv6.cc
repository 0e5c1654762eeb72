/*
 * zark_tun_ipv6: ICMPv6 "no route" answers (see zark_tun_ipv6.h).
 * Threads: any; pure.
 */
#include "zark_tun_ipv6.h"

#include <string.h>

#include <algorithm>

#include "zark_inet_sum.h"

namespace vel {

namespace {

constexpr size_t k_ipv6_header = 40;
constexpr size_t k_icmp6_header = 8;
constexpr uint8_t k_next_icmp6 = 58;
constexpr uint8_t k_icmp6_dest_unreachable = 1;
constexpr uint8_t k_icmp6_no_route = 0;
// Type values below 128 are errors; 133 to 137 are neighbour discovery.
constexpr uint8_t k_icmp6_first_info = 128;
constexpr uint8_t k_icmp6_first_nd = 133;
constexpr uint8_t k_icmp6_last_nd = 137;
constexpr uint8_t k_hop_limit = 64;

bool is_multicast(const uint8_t *addr) { return addr[0] == 0xff; }

bool is_unspecified(const uint8_t *addr) {
  return std::all_of(addr, addr + 16, [](uint8_t b) { return b == 0; });
}

// The ICMPv6 checksum over the pseudo-header and the message.
uint16_t icmp6_checksum(const uint8_t *src, const uint8_t *dst, const uint8_t *msg, size_t len) {
  uint32_t sum = zark_inet_sum(src, 16);
  sum = zark_inet_sum(dst, 16, sum);
  sum += uint32_t(len >> 16) + uint32_t(len & 0xffff);
  sum += k_next_icmp6;
  return zark_inet_fold(zark_inet_sum(msg, len, sum));
}

}  // namespace

bool zark_icmp6_no_route(const uint8_t *pkt, size_t len, std::vector<uint8_t> *out) {
  if (len < k_ipv6_header || (pkt[0] >> 4) != 6) return false;
  const uint8_t *src = pkt + 8;
  const uint8_t *dst = pkt + 24;
  if (is_unspecified(src) || is_multicast(src) || is_multicast(dst)) return false;
  if (pkt[6] == k_next_icmp6) {
    // Never an error about an error, nor about neighbour discovery, which
    // the kernel sends on every link it brings up.
    if (len < k_ipv6_header + 1) return false;
    uint8_t type = pkt[k_ipv6_header];
    if (type < k_icmp6_first_info) return false;
    if (type >= k_icmp6_first_nd && type <= k_icmp6_last_nd) return false;
  }
  const size_t quoted = std::min(len, size_t(k_zark_ipv6_min_mtu) - k_ipv6_header - k_icmp6_header);
  const size_t payload = k_icmp6_header + quoted;
  std::vector<uint8_t> msg(k_ipv6_header + payload, 0);
  msg[0] = 0x60;
  msg[4] = uint8_t(payload >> 8);
  msg[5] = uint8_t(payload & 0xff);
  msg[6] = k_next_icmp6;
  msg[7] = k_hop_limit;
  memcpy(&msg[8], dst, 16);   // from where the packet was headed
  memcpy(&msg[24], src, 16);  // back to its sender
  uint8_t *icmp = &msg[k_ipv6_header];
  icmp[0] = k_icmp6_dest_unreachable;
  icmp[1] = k_icmp6_no_route;
  memcpy(icmp + k_icmp6_header, pkt, quoted);
  uint16_t sum = icmp6_checksum(&msg[8], &msg[24], icmp, payload);
  icmp[2] = uint8_t(sum >> 8);
  icmp[3] = uint8_t(sum & 0xff);
  *out = std::move(msg);
  return true;
}

}  // namespace vel
