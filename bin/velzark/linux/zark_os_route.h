/*
 * zark_os_route: the pure parts of the gateway and route code: route command
 * lines and the reading of one rtnetlink route dump. No socket, no log.
 */
#ifndef ZARK_OS_ROUTE_H
#define ZARK_OS_ROUTE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vel {

// Route command lines, each ending with a newline. gateway may be empty (no
// gateway was found): the route program then refuses the line.
std::string zark_route_host_net_command(const char *route_path, const char *verb,
                                        const std::string &address, const std::string &gateway);
std::vector<std::string> zark_route_add_default_commands(const char *route_path);

// The IPv4 default gateway as found in the datagrams of one rtnetlink route
// dump, fed one at a time.
struct zark_gateway_scan {
  std::string gateway;           // dotted; the last default route with a gateway wins
  int gatewayless_defaults = 0;  // default routes without a gateway met
};

enum class zark_route_dump_step {
  more,     // part of the reply read; the dump goes on
  done,     // the dump's end was met
  foreign,  // a datagram of some other request: receive again
  error,    // an error message, a malformed or cut datagram
};

// One datagram of the reply to the dump request with sequence number seq,
// sent from the netlink port port_id. Only IPv4 routes of the main table
// whose destination is missing or 0.0.0.0/0 count as default routes.
zark_route_dump_step zark_gateway_scan_datagram(const uint8_t *buf, size_t len, uint32_t seq,
                                                uint32_t port_id, zark_gateway_scan *scan);

// The 28-byte dump request: RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, any
// address family.
std::vector<uint8_t> zark_route_dump_request(uint32_t seq, uint32_t port_id);

// addr: 16 bytes. False for link-local fe80::/10 and site-local fec0::/10.
bool zark_ipv6_counts_as_global(const uint8_t *addr);

}  // namespace vel

#endif
