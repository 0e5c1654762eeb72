/*
 * zark_host: removal of host routes through the command controller. The host
 * (an address or a name that the signalling server handed out) is resolved to
 * its IPv4 addresses first, so only dotted addresses ever reach a command
 * line.
 * Threads: any thread. Commands reach the controller process through its pipe
 * (one write per command) and run there in the order they were queued.
 */
#ifndef ZARK_HOST_H
#define ZARK_HOST_H

#include <string>
#include <string_view>
#include <vector>

struct vtc_handle;

namespace vel {

// True for a dotted IPv4 address or a host name made of letters, digits,
// hyphens and dots; nothing else may be looked up or put into a command.
bool zark_host_text_ok(std::string_view host);

// The IPv4 addresses of host in dotted form, in the resolver's order without
// repeats. 0, or -1 after logging on vl when host is refused or does not
// resolve.
int zark_host_resolve_ipv4(struct vtc_handle *vl, const std::string &host,
                           std::vector<std::string> *addresses);

// "<route> del -host <address>\n", the command line that removes the host
// route of one address.
std::string zark_route_del_host_command(const char *route_path, const std::string &address);

// Queues the removal of the host route of every IPv4 address of host, each
// command waited for by the controller before the next. Returns 0 when every
// command was queued, -1 (logged on vl) when host was refused, did not
// resolve or a command could not be queued. The commands' own results reach
// the log through the controller only. Needs the command controller
// (ODR_cmdctl) of the process.
int route_del_host(struct vtc_handle *vl, const std::string &host);

}  // namespace vel

#endif
