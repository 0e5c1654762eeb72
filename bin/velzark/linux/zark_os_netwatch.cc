/*
 * zark_network_watch: rtnetlink notifications of route and address changes
 * (see zark_os_netwatch.h).
 */
#include "zark_os_netwatch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "vas.h"
#include "vtc_log.h"

namespace vel {

namespace {

// How often the thread looks at its stop request while nothing happens.
constexpr int k_poll_ms = 500;
// Changes that come within this much of each other are reported together.
constexpr int k_settle_ms = 300;
constexpr size_t k_buf_size = 16384;

template <typename T>
T read_record(const uint8_t *p) {
  // Netlink records sit in a plain byte buffer, so the copy avoids a misaligned access. The caller
  // must have checked that sizeof(T) bytes are there.
  T out;
  memcpy(&out, p, sizeof out);
  return out;
}

// The tunnel's devices are named by the kernel after "tun%d".
bool named_like_tunnel(int ifindex) {
  char name[IF_NAMESIZE];
  // An index whose interface is already gone has no name, so it counts as not the tunnel's.
  if (if_indextoname(unsigned(ifindex), name) == nullptr) return false;
  return strncmp(name, "tun", 3) == 0;
}

}  // namespace

void zark_netlink_read_events(const uint8_t *buf, size_t len,
                              const std::function<bool(int ifindex)> &is_tunnel_device,
                              zark_netlink_events *events) {
  size_t off = 0;
  while (off + sizeof(struct nlmsghdr) <= len) {
    auto h = read_record<struct nlmsghdr>(buf + off);
    // The loop condition keeps off below len, so len - off cannot wrap. A length shorter than its
    // own header would otherwise stall the walk or make body_len wrap. Events found before the bad
    // message stay set.
    if (h.nlmsg_len < sizeof(struct nlmsghdr) || h.nlmsg_len > len - off) return;
    const uint8_t *body = buf + off + NLMSG_HDRLEN;
    const size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
    switch (h.nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        events->route_changed = true;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (body_len >= sizeof(struct ifaddrmsg)) {
          auto ifa = read_record<struct ifaddrmsg>(body);
          if (ifa.ifa_family == AF_INET && !is_tunnel_device(int(ifa.ifa_index)))
            events->uplink_address_changed = true;
        }
        break;
      default:
        break;
    }
    // Messages start on 4-byte boundaries: a length of 45 advances off by 48. If the padding
    // carries off past len, the loop condition ends the walk.
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
}

zark_network_watch::zark_network_watch(callback on_change)
    : m_log(vtc_logopen("network_watch", nullptr)), m_on_change(std::move(on_change)) {
  AN(m_log);
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    vtc_log(m_log, 0, "VELEC_00343: socket(2) for route changes failed: %d %s", errno,
            strerror(errno));
    return;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  // Only these IPv4 groups are joined, so IPv6 changes never wake the thread.
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
  if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
    vtc_log(m_log, 0, "VELEC_00344: bind(2) for route changes failed: %d %s", errno,
            strerror(errno));
    close(fd);
    return;
  }
  m_fd = fd;
  // Started last, since run uses the log, the callback and the descriptor. The early returns above
  // leave m_thread not joinable, which the destructor tests.
  m_thread = std::jthread([this](std::stop_token st) { run(std::move(st), m_fd); });
}

zark_network_watch::~zark_network_watch() {
  if (m_thread.joinable()) {
    m_thread.request_stop();
    // Joining before the close keeps the thread from polling a closed descriptor. It also waits
    // for a callback in progress.
    m_thread.join();
  }
  if (m_fd >= 0) close(m_fd);
  vtc_logclose(m_log);
}

void zark_network_watch::run(std::stop_token st, int fd) {
  pthread_setname_np(pthread_self(), "network_watch");
  std::vector<uint8_t> buf(k_buf_size);
  zark_netlink_events pending;
  bool have_pending = false;
  while (!st.stop_requested()) {
    struct pollfd p = {fd, POLLIN, 0};
    // Each new datagram restarts the settle wait: with arrivals at 0, 50 and 120 ms, the one
    // report comes at about 420 ms.
    int rc = poll(&p, 1, have_pending ? k_settle_ms : k_poll_ms);
    if (rc < 0 && errno != EINTR) {
      vtc_log(m_log, 0, "VELEC_00345: poll(2) for route changes failed: %d %s", errno,
              strerror(errno));
      return;
    }
    if (rc == 0) {
      if (have_pending) {
        m_on_change(pending);
        pending = {};
        have_pending = false;
      }
      continue;
    }
    // Drains the queue until recv fails, normally with EAGAIN; this relies on SOCK_NONBLOCK, as a
    // blocking recv would hold up both the report and a stop request.
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        // A full socket lost notifications: something changed all the same.
        if (errno == ENOBUFS) {
          pending.route_changed = pending.uplink_address_changed = true;
          have_pending = true;
          continue;
        }
        break;
      }
      zark_netlink_read_events(buf.data(), size_t(n), named_like_tunnel, &pending);
      // Set for any datagram, so the callback can also run with both flags false, as after a
      // tunnel address change alone.
      have_pending = true;
    }
  }
}

}  // namespace vel
