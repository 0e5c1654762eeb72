/*
 * zark_os (routing part): the IPv4 default gateway read from the kernel with
 * one rtnetlink route dump, the host routes queued to the command controller
 * as route command lines, and the IPv6 availability test.
 * Threads: get_default_gateway runs on the main thread at start-up, on the
 * client manager's thread at every connect and on the network watch's thread
 * after a change (the kept gateway has its own lock); the route
 * operations and has_global_ipv6 on any thread (the controller's pipe takes
 * one write per command; the kept gateway has its own lock).
 */
#include "zark_os_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

#include "cmdctl.h"
#include "odr.h"
#include "vtc_log.h"
#include "zark_host.h"
#include "zark_os.h"
#include "zark_tunnel_plan.h"

namespace vel {

namespace {

constexpr uint32_t k_dump_seq = 1;
// A datagram of the dump; the kernel fills one to at most a page or the
// size of the last read, so this leaves room to spare.
constexpr size_t k_dump_buf_size = 16384;
// Datagrams read for one dump before giving up (routes of all families
// come in a few datagrams even on busy hosts), and the wait for each.
constexpr int k_dump_max_datagrams = 256;
constexpr int k_dump_recv_timeout_s = 2;

constexpr const char *k_host_netmask = "255.255.255.255";

struct ifaddrs_deleter {
  void operator()(struct ifaddrs *ifa) const { freeifaddrs(ifa); }
};

// Reads a header-sized record out of the buffer; the buffer need not be
// aligned for it.
template <typename T>
T read_record(const uint8_t *p) {
  T out;
  memcpy(&out, p, sizeof out);
  return out;
}

constexpr size_t align4(size_t n) { return (n + 3u) & ~size_t{3}; }

struct route_facts {
  bool ipv4_main = false;
  bool has_dst = false;
  uint32_t dst = 0;
  bool has_gateway = false;
  uint32_t gateway = 0;  // network byte order
  unsigned dst_len = 0;
};

// The facts of one RTM_NEWROUTE message body (msg .. msg + len).
route_facts read_route(const uint8_t *msg, size_t len) {
  route_facts f;
  if (len < sizeof(struct rtmsg)) return f;
  auto rt = read_record<struct rtmsg>(msg);
  f.dst_len = rt.rtm_dst_len;
  uint32_t table = rt.rtm_table;
  size_t off = align4(sizeof(struct rtmsg));
  while (off + sizeof(struct rtattr) <= len) {
    auto rta = read_record<struct rtattr>(msg + off);
    if (rta.rta_len < sizeof(struct rtattr) || rta.rta_len > len - off) break;  // malformed: stop
    const uint8_t *payload = msg + off + align4(sizeof(struct rtattr));
    size_t payload_len = rta.rta_len - align4(sizeof(struct rtattr));
    if (payload_len >= 4) {
      switch (rta.rta_type) {
        case RTA_DST:
          f.has_dst = true;
          f.dst = read_record<uint32_t>(payload);
          break;
        case RTA_GATEWAY:
          f.has_gateway = true;
          f.gateway = read_record<uint32_t>(payload);
          break;
        case RTA_TABLE:
          table = read_record<uint32_t>(payload);
          break;
        default:
          break;
      }
    }
    off += align4(rta.rta_len);
  }
  f.ipv4_main = rt.rtm_family == AF_INET && table == RT_TABLE_MAIN;
  return f;
}

std::string dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = addr;
  return inet_ntop(AF_INET, &in, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

/* ---- Pure parts -------------------------------------------------------- */

std::string zark_route_host_net_command(const char *route_path, const char *verb,
                                        const std::string &address, const std::string &gateway) {
  return fmt::format("{} {} -net {} netmask {} gw {}\n", route_path, verb, address, k_host_netmask,
                     gateway);
}

std::vector<std::string> zark_route_add_default_commands(const char *route_path) {
  return {fmt::format("{} add -net 0.0.0.0 netmask 128.0.0.0 gw {}\n", route_path,
                      k_zark_tunnel_peer_text),
          fmt::format("{} add -net 128.0.0.0 netmask 128.0.0.0 gw {}\n", route_path,
                      k_zark_tunnel_peer_text)};
}

std::vector<uint8_t> zark_route_dump_request(uint32_t seq, uint32_t port_id) {
  struct {
    struct nlmsghdr nh;
    struct rtmsg rt;
  } req;
  static_assert(sizeof req == 28, "the dump request is 28 bytes");
  memset(&req, 0, sizeof req);
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = seq;
  req.nh.nlmsg_pid = port_id;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&req);
  return std::vector<uint8_t>(bytes, bytes + sizeof req);
}

zark_route_dump_step zark_gateway_scan_datagram(const uint8_t *buf, size_t len, uint32_t seq,
                                                uint32_t port_id, zark_gateway_scan *scan) {
  // At least one whole message, and the first one no error report.
  if (len < sizeof(struct nlmsghdr)) return zark_route_dump_step::error;
  auto first = read_record<struct nlmsghdr>(buf);
  if (first.nlmsg_len < sizeof(struct nlmsghdr) || first.nlmsg_len > len ||
      first.nlmsg_type == NLMSG_ERROR)
    return zark_route_dump_step::error;
  // The reply carries the request's sequence number and our port; anything
  // else was meant for some other request.
  if (first.nlmsg_seq != seq || first.nlmsg_pid != port_id) return zark_route_dump_step::foreign;

  size_t off = 0;
  while (off + sizeof(struct nlmsghdr) <= len) {
    auto nh = read_record<struct nlmsghdr>(buf + off);
    if (nh.nlmsg_len < sizeof(struct nlmsghdr) || nh.nlmsg_len > len - off)
      return zark_route_dump_step::error;
    if (nh.nlmsg_type == NLMSG_DONE) return zark_route_dump_step::done;
    if (nh.nlmsg_type == NLMSG_ERROR) return zark_route_dump_step::error;
    if (nh.nlmsg_type == RTM_NEWROUTE) {
      const size_t body = align4(sizeof(struct nlmsghdr));
      route_facts f = read_route(buf + off + body, nh.nlmsg_len > body ? nh.nlmsg_len - body : 0);
      // 0.0.0.0/1 and the like are no default routes, whatever their start.
      if (f.ipv4_main && f.dst_len == 0 && (!f.has_dst || f.dst == 0)) {
        if (f.has_gateway)
          scan->gateway = dotted(f.gateway);
        else
          scan->gatewayless_defaults++;
      }
    }
    off += align4(nh.nlmsg_len);
  }
  // Bytes left over that cannot hold a message: the datagram was cut.
  if (off < len) return zark_route_dump_step::error;
  return zark_route_dump_step::more;
}

bool zark_ipv6_counts_as_global(const uint8_t *addr) {
  const bool fe80_10 = addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80;  // link-local
  const bool fec0_10 = addr[0] == 0xfe && (addr[1] & 0xc0) == 0xc0;  // site-local
  return !fe80_10 && !fec0_10;
}

/* ---- Default gateway ----------------------------------------------------- */

int zark_os::get_default_gateway() {
  odr_fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) {
    vtc_log(m_log, 0, "VELEC_00071: socket(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  // The kernel picks the port; it is the process id only for the first
  // netlink socket of the process, so ask which one it gave.
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  socklen_t local_len = sizeof local;
  if (bind(fd.get(), (struct sockaddr *)&local, sizeof local) != 0 ||
      getsockname(fd.get(), (struct sockaddr *)&local, &local_len) != 0) {
    vtc_log(m_log, 0, "VELEC_00270: bind(2) of the netlink socket failed: %d %s", errno,
            strerror(errno));
    return -1;
  }
  struct timeval tv = {k_dump_recv_timeout_s, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<uint8_t> req = zark_route_dump_request(k_dump_seq, local.nl_pid);
  if (send(fd.get(), req.data(), req.size(), 0) < 0) {
    vtc_log(m_log, 0, "VELEC_00072: send(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }

  std::vector<uint8_t> buf(k_dump_buf_size);
  zark_gateway_scan scan;
  zark_route_dump_step step = zark_route_dump_step::more;
  for (int i = 0; i < k_dump_max_datagrams && step != zark_route_dump_step::done; i++) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      vtc_log(m_log, 0, "VELEC_00073: recv(2) failed: %d %s", errno, strerror(errno));
      return -1;
    }
    // A cut datagram would lose routes without a trace.
    if ((size_t)n > buf.size())
      step = zark_route_dump_step::error;
    else
      step = zark_gateway_scan_datagram(buf.data(), (size_t)n, k_dump_seq, local.nl_pid, &scan);
    if (step == zark_route_dump_step::error) {
      vtc_log(m_log, 0, "VELEC_00074: Error in recieved packet.");
      return -1;
    }
  }
  if (step != zark_route_dump_step::done)
    vtc_log(m_log, 1, "VELEC_00271: The route dump did not end after %d datagrams.",
            k_dump_max_datagrams);
  for (int i = 0; i < scan.gatewayless_defaults; i++)
    vtc_log(m_log, 0, "VELEC_00075: default gateway with INADDR_NONE.");
  if (scan.gateway.empty()) return -1;
  vlck_guard hold(m_gateway_lock);
  if (scan.gateway != m_default_gateway) {
    vtc_log(m_log, 2, "Default gateway: %s", scan.gateway.c_str());
    if (!m_default_gateway.empty()) m_gateway_epoch++;
    m_default_gateway = scan.gateway;
  }
  return 0;
}

std::string zark_os::default_gateway() const {
  vlck_guard hold(m_gateway_lock);
  return m_default_gateway;
}

uint64_t zark_os::gateway_epoch() const {
  vlck_guard hold(m_gateway_lock);
  return m_gateway_epoch;
}

bool zark_os::note_network_change(bool uplink_address_changed) {
  const uint64_t before = gateway_epoch();
  (void)get_default_gateway();
  vlck_guard hold(m_gateway_lock);
  if (uplink_address_changed) m_gateway_epoch++;
  return m_gateway_epoch != before;
}

/* ---- Host routes ----------------------------------------------------------- */

int zark_os::queue_route_per_address(const std::string &host, const char *verb) {
  std::vector<std::string> addresses;
  if (zark_host_resolve_ipv4(m_log, host, &addresses) != 0) return -1;
  const std::string gateway = default_gateway();
  int result = 0;
  for (const std::string &address : addresses) {
    std::string line = zark_route_host_net_command(ODR_cmd_route_path(), verb, address, gateway);
    if (ODR_Execute(1, "%s", line.c_str()) != 0) result = -1;  // the controller logged why
  }
  return result;
}

int zark_os::route_add_host(const std::string &host) {
  return queue_route_per_address(host, "add");
}

int zark_os::route_del_host_gw(const std::string &host) {
  return queue_route_per_address(host, "del");
}

int zark_os::route_del_host(const std::string &host) { return vel::route_del_host(m_log, host); }

int zark_os::route_add_default() {
  int result = 0;
  for (const std::string &line : zark_route_add_default_commands(ODR_cmd_route_path()))
    if (ODR_Execute(1, "%s", line.c_str()) != 0) result = -1;
  return result;
}

/* ---- IPv6 availability ----------------------------------------------------- */

bool zark_os::has_global_ipv6() {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    vtc_log(m_log, 0, "VELEC_00046: getifaddrs() failed");
    return false;
  }
  std::unique_ptr<struct ifaddrs, ifaddrs_deleter> owner(list);
  for (const struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_addr);
    if (zark_ipv6_counts_as_global(sin6->sin6_addr.s6_addr)) return true;
  }
  return false;
}

}  // namespace vel
