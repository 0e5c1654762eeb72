/*
 * zark_network_watch: tells the daemon when the host's IPv4 routes or
 * addresses changed (a new network, a new gateway, an uplink that got
 * another address), from the kernel's rtnetlink notifications. Changes that
 * come together (a DHCP renewal changes an address and two routes) are
 * reported once, after they settle. Address changes of the tunnel's own
 * devices do not count as the uplink's.
 *
 * The pure part reads one notification datagram; the watch owns the socket
 * and a thread.
 *
 * Threads: the watch's std::jthread reads the socket and calls on_change;
 * construction and destruction on the owner's thread (destruction stops and
 * joins within about half a second).
 */
#ifndef ZARK_OS_NETWATCH_H
#define ZARK_OS_NETWATCH_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <stop_token>
#include <thread>

struct vtc_handle;

namespace vel {

struct zark_netlink_events {
  bool route_changed = false;
  // An IPv4 address came or went on an interface that is not the tunnel's.
  bool uplink_address_changed = false;
};

// Adds what one rtnetlink notification datagram reports to *events.
// is_tunnel_device tells whether an interface index is one of the tunnel's
// devices. Malformed messages end the reading of the datagram.
void zark_netlink_read_events(const uint8_t *buf, size_t len,
                              const std::function<bool(int ifindex)> &is_tunnel_device,
                              zark_netlink_events *events);

class zark_network_watch {
 public:
  using callback = std::function<void(const zark_netlink_events &)>;
  // Starts watching at once; a socket that cannot be opened is logged and
  // the watch stays idle.
  explicit zark_network_watch(callback on_change);
  ~zark_network_watch();
  zark_network_watch(const zark_network_watch &) = delete;
  zark_network_watch &operator=(const zark_network_watch &) = delete;

 private:
  void run(std::stop_token st, int fd);

  struct vtc_handle *m_log;
  callback m_on_change;
  int m_fd = -1;
  std::jthread m_thread;
};

}  // namespace vel

#endif
