/*
 * zark_dest_filter: refuses destinations inside the exit node's own machine
 * and networks (see the header for the ranges).
 * Threads: the range checks are pure; zark_dest_filter::refused runs on the
 * stack thread (TCP accept, UDP receive) under its own leaf lock.
 */
#include "zark_dest_filter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace vel {

namespace {

struct refused_range {
  uint32_t net;  // host byte order
  uint32_t mask;
};

// Host byte order, so the table reads like the dotted notation.
constexpr refused_range k_refused[] = {
    {0x00000000u, 0xff000000u},  // 0.0.0.0/8, "this network"
    {0x0a000000u, 0xff000000u},  // 10.0.0.0/8
    {0x64400000u, 0xffc00000u},  // 100.64.0.0/10, shared address space (carrier NAT, overlays)
    {0x7f000000u, 0xff000000u},  // 127.0.0.0/8, loopback
    {0xa9fe0000u, 0xffff0000u},  // 169.254.0.0/16, link-local
    {0xac100000u, 0xfff00000u},  // 172.16.0.0/12
    {0xc0000000u, 0xffffff00u},  // 192.0.0.0/24, protocol assignments
    {0xc0a80000u, 0xffff0000u},  // 192.168.0.0/16
    {0xc6120000u, 0xfffe0000u},  // 198.18.0.0/15, benchmarking networks
    {0xe0000000u, 0xf0000000u},  // 224.0.0.0/4, multicast
    {0xf0000000u, 0xf0000000u},  // 240.0.0.0/4, reserved and broadcast
};

struct ifaddrs_free {
  void operator()(struct ifaddrs *ifa) const { freeifaddrs(ifa); }
};

}  // namespace

bool zark_dest_refused_range(uint32_t addr) {
  uint32_t h = ntohl(addr);
  for (const refused_range &r : k_refused) {
    if ((h & r.mask) == r.net) return true;
  }
  return false;
}

bool zark_dest_refused(uint32_t addr, const uint32_t *own, size_t n_own) {
  if (zark_dest_refused_range(addr)) return true;
  for (size_t i = 0; i < n_own; i++) {
    if (own[i] == addr) return true;
  }
  return false;
}

int zark_dest_host_addresses(std::vector<uint32_t> &out) {
  out.clear();
  struct ifaddrs *head = nullptr;
  if (getifaddrs(&head) != 0) return -1;
  std::unique_ptr<struct ifaddrs, ifaddrs_free> owner(head);
  for (struct ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return 0;
}

zark_dest_filter::zark_dest_filter()
    : zark_dest_filter(zark_dest_host_addresses, [] { return clock::now(); }) {}

zark_dest_filter::zark_dest_filter(address_source source, time_source now)
    : m_source(std::move(source)), m_now(std::move(now)) {}

bool zark_dest_filter::refused(uint32_t addr) {
  if (zark_dest_refused_range(addr)) return true;
  vlck_guard guard(m_lock);
  clock::time_point now = m_now();
  if (!m_read_once || now - m_read_at >= refresh_interval) {
    std::vector<uint32_t> fresh;
    // A failed read keeps the last good list rather than opening the door.
    if (m_source(fresh) == 0) m_own.swap(fresh);
    m_read_at = now;
    m_read_once = true;
  }
  return std::find(m_own.begin(), m_own.end(), addr) != m_own.end();
}

zark_dest_filter &zark_dest_filter::shared() {
  static zark_dest_filter filter;
  return filter;
}

}  // namespace vel
