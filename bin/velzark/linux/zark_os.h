/*
 * zark_os: the daemon's single OS object, created on first use and shared by
 * reference-counted pointers. It owns what the daemon holds of the host: the
 * control socket, the default gateway read from the kernel, the host routes
 * (queued to the command controller as route command lines), the IPv6
 * availability test, and the opening and configuration of TUN devices. Its
 * code is split by job: zark_os_ipc.cc (control socket), zark_os_route.cc
 * (gateway, routes, IPv6 test; pure helpers in zark_os_route.h),
 * zark_os_tun.cc (TUN devices; pure helpers in zark_os_tun.h).
 * Threads: created by the main thread before the options are read; the
 * control-socket operations (ipc_create, ipc_recv) run on the control receive
 * thread only. The gateway is read by the main thread at start-up; the route,
 * TUN and IPv6 operations may run on any thread.
 */
#ifndef ZARK_OS_H
#define ZARK_OS_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "odr_fd.h"
#include "vlck.h"
#include "zark_ctl_proto.h"

struct vtc_handle;

namespace vel {

class zark_os {
  struct passkey {};

 public:
  // Name of the control socket, relative to the working directory.
  static constexpr const char *k_ipc_path = k_ctl_sock;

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

  // Creates the control socket: removes a stale file, binds, makes it mode
  // 0600 and when owner is given hands the socket file to that user. 0, or
  // -1 after logging.
  int ipc_create(const char *owner);

  // Waits up to one second for a datagram and receives at most size bytes of
  // it. Returns the bytes received, -2 when the second passed without data,
  // -1 on a wait error. When datagram_len is given it receives the datagram's
  // full length, which exceeds size when the datagram was cut. A datagram
  // from anyone but root and the socket's owner is logged and dropped (-2).
  ssize_t ipc_recv(char *buf, size_t size, size_t *datagram_len = nullptr);
  // Root (the daemon's own user), and the user the socket was handed to.
  bool ipc_sender_allowed(uid_t uid) const;

  /* ---- Default gateway and host routes (zark_os_route.cc) ---------------- */

  // Reads the IPv4 default gateway of the main routing table with one
  // rtnetlink route dump and keeps it in dotted form. 0 when one was found,
  // -1 otherwise (logged; the kept gateway is left as it was).
  int get_default_gateway();
  // The kept gateway; empty until get_default_gateway found one.
  std::string default_gateway() const;
  // A count that changes whenever the routes around the tunnel must follow
  // the network: get_default_gateway found another gateway than the kept
  // one, or note_network_change was told that the uplink's address changed.
  uint64_t gateway_epoch() const;
  // After the kernel reported a change of routes or addresses: reads the
  // gateway again, and moves the count when the gateway or the uplink's
  // address changed. True when it moved.
  bool note_network_change(bool uplink_address_changed);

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

  /* ---- TUN devices (zark_os_tun.cc) ---------------------------------------- */

  // Opens a new TUN device without packet-information prefix, named by the
  // kernel after pattern ("tun%d": the first free name of the series). The
  // descriptor (close-on-exec), or -1 after logging. *name gets the name
  // when given; a tunnel device's name is also kept as the TUN name, which
  // tun_setup configures.
  enum class tun_kind { tunnel, extra };
  int tun_open(std::string *name = nullptr, tun_kind kind = tun_kind::tunnel,
               const char *pattern = "tun%d");
  // The name of the last device tun_open opened; empty before.
  std::string tun_name() const;
  // Queues the ip commands that give the last opened device the address pair, bring it up
  // and set the tunnel MTU.
  void tun_setup(const std::string &local, const std::string &peer);
  // Queues the ip commands that route ::/1 and 8000::/1 into device (so they
  // vanish with it) and bring it up with mtu (at least 1280 for IPv6).
  void route_add_ipv6_into(const std::string &device, unsigned mtu);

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
  mutable vlck_mutex m_gateway_lock;
  std::string m_default_gateway GUARDED_BY(m_gateway_lock);  // dotted IPv4; empty until found
  uint64_t m_gateway_epoch GUARDED_BY(m_gateway_lock) = 0;
  std::string m_tun_name GUARDED_BY(m_gateway_lock);  // the last TUN device opened
  std::string m_ipc_path;
  odr_fd m_ipc_fd;
  uid_t m_ipc_owner_uid = 0;  // control receive thread only
};

}  // namespace vel

#endif
