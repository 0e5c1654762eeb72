/*
 * zark_tun_ipv6: the answer to an IPv6 packet that reaches the client's
 * tunnel. The tunnel carries IPv4 only; IPv6 traffic is routed into it so
 * that nothing leaves around it, and each packet is answered with an ICMPv6
 * "no route to destination", so applications fall back to IPv4 at once
 * instead of waiting for a time-out.
 * Pure: no descriptor, no log.
 */
#ifndef ZARK_TUN_IPV6_H
#define ZARK_TUN_IPV6_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vel {

// IPv6 demands links of at least this MTU, so the device that takes IPv6
// traffic has it (the tunnel's own MTU is below it).
inline constexpr unsigned k_zark_ipv6_min_mtu = 1280;

// The ICMPv6 destination-unreachable message (code 0, no route) for pkt,
// from pkt's destination to its source, quoting as much of pkt as fits in
// 1280 bytes. False, *out untouched, when no answer may be sent: pkt is no
// whole IPv6 header, is itself an ICMPv6 error or neighbour discovery, or
// its source is unspecified or multicast, or its destination multicast.
bool zark_icmp6_no_route(const uint8_t *pkt, size_t len, std::vector<uint8_t> *out);

}  // namespace vel

#endif
