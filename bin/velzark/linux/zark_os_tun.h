/*
 * zark_os_tun: the pure parts of the TUN code: the ip command lines that
 * configure a tunnel device. No descriptor, no log.
 */
#ifndef ZARK_OS_TUN_H
#define ZARK_OS_TUN_H

#include <string>
#include <vector>

namespace vel {

// Gives device the point-to-point address pair, then brings it up with mtu.
// Each line ends with a newline.
std::vector<std::string> zark_tun_setup_commands(const std::string &device,
                                                 const std::string &local, const std::string &peer,
                                                 unsigned mtu);

// Brings device up with mtu, then routes ::/1 and 8000::/1 into it: together
// more specific than any IPv6 default route, and gone with the device.
std::vector<std::string> zark_tun_ipv6_route_commands(const std::string &device, unsigned mtu);

}  // namespace vel

#endif
