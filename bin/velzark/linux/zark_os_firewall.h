/*
 * zark_os_firewall: the daemon's one nftables table ("inet velzark") of
 * client mode. While the user wants to be connected it
 *   - lets into the host from the TUN device only replies to flows the host
 *     started, addressed to the tunnel address, and forwards nothing that
 *     arrives on it (every exit node is a stranger's machine);
 *   - lets out nothing but loopback, the TUN device and the tunnel's own
 *     traffic: the signalling server (TCP to its port), the STUN and TURN
 *     servers (UDP, and TCP for TURN, to their ports), the exit nodes (UDP,
 *     any port: ICE agrees on the ports inside the agent, so the address is
 *     what can be named), DHCP and root's name look-ups. IPv6 goes nowhere
 *     but loopback (refused with "no route" at once).
 * The table is a kernel object: it outlives the daemon, so a daemon that
 * dies leaves the machine blocked rather than open.
 *
 * The rule text is built by a pure function from checked values only
 * (addresses and ports as numbers, the device name checked), and fed to
 * `nft -f -` from memory: no shell, no file. Each text replaces the whole
 * table in one transaction, so no packet ever meets a half-made table.
 * Threads: the pure parts on any thread; zark_firewall_apply blocks until
 * nft has ended, callers serialise it (zark_client_guard).
 */
#ifndef ZARK_OS_FIREWALL_H
#define ZARK_OS_FIREWALL_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct vtc_handle;

namespace vel {

inline constexpr const char *k_zark_firewall_family = "inet";
inline constexpr const char *k_zark_firewall_table = "velzark";

// What the table lets through. Addresses are IPv4 in network byte order.
struct zark_firewall_plan {
  std::string tun_name;    // empty until the device exists: no rule names it
  uint32_t tun_local = 0;  // the tunnel address; 0 with no device
  std::vector<uint32_t> signal_addresses;
  uint16_t signal_port = 443;
  std::vector<uint32_t> stun_addresses;
  uint16_t stun_port = 0;
  std::vector<uint32_t> turn_addresses;
  uint16_t turn_port = 0;
  std::vector<uint32_t> exit_nodes;  // the named set "exit_nodes"
};

// An interface name nft and the kernel accept: 1 to 15 of letters, digits,
// '_', '-' and '.'.
bool zark_firewall_name_ok(std::string_view name);

// The dotted IPv4 address as a number (network byte order); false for
// anything else.
bool zark_firewall_parse_ipv4(const std::string &text, uint32_t *address);

// The nft script that replaces the table with the plan's. Empty when the
// plan's device name is not acceptable (why: the reason).
std::string zark_firewall_ruleset(const zark_firewall_plan &plan, std::string *why);
// The nft script that removes the table, whether it exists or not.
std::string zark_firewall_remove_script();

// Runs nft -f - with script on its standard input. 0, or -1 after a log line
// on vl with nft's own complaint.
int zark_firewall_apply(struct vtc_handle *vl, const std::string &script);

}  // namespace vel

#endif
