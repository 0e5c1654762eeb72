/*
 * zark_dest_filter: which destinations the exit node refuses to relay to.
 * A client of the exit node must reach the public Internet only, never the
 * exit node's own machine or the networks behind it: private, loopback,
 * link-local, "this network", multicast and reserved/broadcast addresses are
 * refused, and so is every address of the exit node's own interfaces.
 *
 * Threads: zark_dest_refused_range and zark_dest_refused are pure and may be
 * called anywhere. zark_dest_filter is safe to share between threads (the
 * TCP and UDP proxies call it on the stack thread); its lock is a leaf lock,
 * never held while another lock is taken.
 */
#ifndef ZARK_DEST_FILTER_H
#define ZARK_DEST_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <vector>

#include "vlck.h"

namespace vel {

// addr is an IPv4 address in network byte order. True when it lies in one
// of the refused ranges: 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10 (shared
// address space), 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24,
// 192.168.0.0/16, 198.18.0.0/15, 224.0.0.0/4 (multicast) and 240.0.0.0/4
// (reserved, including the limited broadcast 255.255.255.255). The
// documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) stay
// allowed.
bool zark_dest_refused_range(uint32_t addr);

// The ranges above, plus any of the n_own addresses in own (network byte
// order): the exit node's own interface addresses.
bool zark_dest_refused(uint32_t addr, const uint32_t *own, size_t n_own);

// Reads the host's IPv4 interface addresses (network byte order) into out.
// Returns 0, or -1 when they cannot be read (out is left empty).
int zark_dest_host_addresses(std::vector<uint32_t> &out);

class zark_dest_filter {
 public:
  using clock = std::chrono::steady_clock;
  // Fills its argument with the own addresses; 0 or -1 like
  // zark_dest_host_addresses.
  using address_source = std::function<int(std::vector<uint32_t> &)>;
  using time_source = std::function<clock::time_point()>;

  // How long a read of the own addresses is trusted: addresses that a
  // DHCP lease or a new interface brings are refused at most this late.
  static constexpr std::chrono::seconds refresh_interval{10};

  // The host's real interfaces, read with getifaddrs.
  zark_dest_filter();
  // For tests: where the own addresses and the time come from.
  zark_dest_filter(address_source source, time_source now);

  zark_dest_filter(const zark_dest_filter &) = delete;
  zark_dest_filter &operator=(const zark_dest_filter &) = delete;

  // True when addr (network byte order) must not be relayed to. Reads the
  // own addresses again when the last read is older than refresh_interval;
  // when a read fails the previous list is kept.
  bool refused(uint32_t addr);

  // The process-wide filter that the proxies share.
  static zark_dest_filter &shared();

 private:
  address_source m_source;
  time_source m_now;
  vlck_mutex m_lock;
  std::vector<uint32_t> m_own GUARDED_BY(m_lock);
  clock::time_point m_read_at GUARDED_BY(m_lock){};
  bool m_read_once GUARDED_BY(m_lock) = false;
};

}  // namespace vel

#endif
