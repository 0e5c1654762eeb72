/*
 * zark_icmp_probe: the liveness probe of a connected client: an ICMP echo
 * request from the client's tunnel address to the exit node's tunnel
 * address, which every exit node's stack answers, and the test that tells
 * its reply apart from the user's traffic. Pure: builds and reads bytes.
 *
 * Threads: any.
 */
#ifndef ZARK_ICMP_PROBE_H
#define ZARK_ICMP_PROBE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vel {

// The echo identifier of the daemon's probes; a user's ping from the same
// address uses its own (the kernel's socket port or the process id), and a
// clash only costs that ping its reply.
inline constexpr uint16_t k_probe_echo_id = 0x7a6b;

// An IPv4 packet: echo request from local to peer (dotted addresses) with
// the given sequence number. Empty when an address does not parse.
std::vector<uint8_t> zark_icmp_probe_request(const std::string &local, const std::string &peer,
                                             uint16_t sequence);

// True when pkt is an echo reply to one of our probes: IPv4, ICMP, type 0,
// our identifier, from peer (network byte order).
bool zark_icmp_probe_is_reply(const uint8_t *pkt, size_t len, uint32_t peer_be);

// The Internet checksum (one's complement sum) of len bytes.
uint16_t zark_inet_checksum(const uint8_t *data, size_t len);

}  // namespace vel

#endif
