/*
 * zark_host: removal of host routes through the command controller (see
 * zark_host.h).
 * Threads: any thread; the resolver and the controller's pipe are safe to
 * use from several threads at once.
 */
#include "zark_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "cmdctl.h"
#include "odr.h"
#include "vaddrinfo.h"
#include "vprintable.h"
#include "vtc_log.h"

namespace vel {

namespace {

// Longest host name the resolver takes (RFC 1035 text form).
constexpr size_t k_host_name_max = 253;

// The host text as it may appear in a log line.
std::string loggable(std::string_view text) { return VPRINTABLE(text, 80); }

bool is_dotted_ipv4(const std::string &text) {
  struct in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

bool zark_host_text_ok(std::string_view host) {
  if (host.empty() || host.size() > k_host_name_max) return false;
  return std::all_of(host.begin(), host.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.';
  });
}

int zark_host_resolve_ipv4(struct vtc_handle *vl, const std::string &host,
                           std::vector<std::string> *addresses) {
  addresses->clear();
  if (!zark_host_text_ok(host)) {
    vtc_log(vl, 0, "VELEC_00240: Not a host name or IPv4 address: \"%s\"", loggable(host).c_str());
    return -1;
  }
  if (is_dotted_ipv4(host)) {
    addresses->push_back(host);
    return 0;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  vaddrinfo_ptr owner(list);
  if (rc != 0) {
    vtc_log(vl, 0, "VELEC_00241: getaddrinfo(%s) failed: %d %s", host.c_str(), rc,
            gai_strerror(rc));
    return -1;
  }
  *addresses = VADDRINFO_ipv4(list);
  if (addresses->empty()) {
    vtc_log(vl, 0, "VELEC_00241: getaddrinfo(%s) failed: no IPv4 address", host.c_str());
    return -1;
  }
  return 0;
}

std::string zark_route_del_host_command(const char *route_path, const std::string &address) {
  return std::string(route_path) + " del -host " + address + "\n";
}

int route_del_host(struct vtc_handle *vl, const std::string &host) {
  std::vector<std::string> addresses;
  if (zark_host_resolve_ipv4(vl, host, &addresses) != 0) return -1;
  int result = 0;
  for (const std::string &address : addresses)
    if (ODR_Execute(1, "%s", zark_route_del_host_command(ODR_cmd_route_path(), address).c_str()) !=
        0)
      result = -1;  // the controller logged why
  return result;
}

}  // namespace vel
