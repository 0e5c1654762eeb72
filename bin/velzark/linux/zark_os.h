/*
 * zark_os: the daemon's single OS object, created on first use and shared by
 * reference-counted pointers. It owns what the daemon holds of the host: the
 * control socket, the default gateway read from the kernel, the host routes
 * (queued to the command controller as route command lines) and the IPv6
 * availability test; the TUN device joins it later.
 * Threads: created by the main thread before the options are read; the
 * control-socket operations (ipc_create, ipc_recv) run on the control receive
 * thread only. The gateway is read by the main thread at start-up; the route
 * operations and has_global_ipv6 may run on any thread.
 */
#ifndef ZARK_OS_H
#define ZARK_OS_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zark_fd.h"

struct vtc_handle;

namespace vel {

class zark_os {
  struct passkey {};

 public:
  // Name of the control socket, relative to the working directory.
  static constexpr const char *k_ipc_path = "velzark.sock";

  // The shared instance; the first call creates it.
  static std::shared_ptr<zark_os> instance();

  explicit zark_os(passkey);
  ~zark_os();
  zark_os(const zark_os &) = delete;
  zark_os &operator=(const zark_os &) = delete;

  // The "os" log handle; start-up writes its pid-file messages through it.
  struct vtc_handle *log() const {
    return m_log;
  }

  // Creates the control socket: removes a stale file, binds, and when owner is
  // given hands the socket file to that user. 0, or -1 after logging.
  int ipc_create(const char *owner);

  // Waits up to one second for a datagram and receives at most size bytes of
  // it. Returns the bytes received, -2 when the second passed without data,
  // -1 on a wait error. When datagram_len is given it receives the datagram's
  // full length, which exceeds size when the datagram was cut.
  ssize_t ipc_recv(char *buf, size_t size, size_t *datagram_len = nullptr);

  /* ---- Default gateway and host routes (zark_os_route.cc) ---------------- */

  // Reads the IPv4 default gateway of the main routing table with one
  // rtnetlink route dump and keeps it in dotted form. 0 when one was found,
  // -1 otherwise (logged; the kept gateway is left as it was).
  int get_default_gateway();
  // The kept gateway; empty until get_default_gateway found one.
  std::string default_gateway() const;

  // Each queues route command lines to the command controller, run one after
  // another in the order queued; nothing waits for them, and their results
  // reach the log through the controller. host is a dotted IPv4 address or a
  // host name, which is resolved first: one command per IPv4 address. Any
  // other text queues nothing and is logged. 0 when everything was queued.
  //   route_add_host:    "<route> add -net H netmask 255.255.255.255 gw G"
  //   route_del_host_gw: "<route> del -net H netmask 255.255.255.255 gw G"
  //   route_del_host:    "<route> del -host H"
  int route_add_host(const std::string &host);
  int route_del_host_gw(const std::string &host);
  int route_del_host(const std::string &host);
  // The two half-default routes 0.0.0.0/1 and 128.0.0.0/1 through the
  // tunnel's peer address 10.155.0.1.
  int route_add_default();

  /* ---- IPv6 availability (zark_os_route.cc) ------------------------------- */

  // True when an interface holds an IPv6 address outside fe80::/10 and
  // fec0::/10 (the loopback address counts). False, logged, when the
  // addresses cannot be read.
  bool has_global_ipv6();

 private:
  // One route command per IPv4 address of host; see route_add_host.
  int queue_route_per_address(const std::string &host, const char *verb);

  // Makes user the owner of the socket file; the group is kept. A user that
  // does not exist or a failed change is logged and leaves root the owner.
  void ipc_set_owner(const char *user);

  struct vtc_handle *m_log;
  mutable std::mutex m_gateway_lock;  // guards m_default_gateway
  std::string m_default_gateway;      // dotted IPv4; empty until found
  std::string m_tun_name;             // filled by the TUN code later
  std::string m_ipc_path;
  zark_fd m_ipc_fd;
};

/* ---- Pure parts of the gateway and route code (tests use them) ---------- */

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
