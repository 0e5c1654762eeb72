/*
 * zark_tun: one client session's TUN device (see zark_tun.h).
 * Threads: the client manager's thread (make, read, destroy) and the ICE
 * library's thread (write).
 */
#include "zark_tun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "odr.h"
#include "vas.h"
#include "vtc_log.h"
#include "zark_os.h"
#include "zark_tun_ipv6.h"
#include "zark_tunnel_plan.h"

namespace vel {

namespace {

constexpr int k_read_wait_ms = 1000;
// Under a steady stream of IPv4 packets the reader never waits; it still
// looks at the IPv6 device after this many reads.
constexpr unsigned k_reads_per_ipv6_look = 64;
constexpr int k_max_draws = 64;
constexpr size_t k_ipv6_read_max = 2048;
// The longest packet the device hands out with its offloads on: an IPv4
// packet's length limit.
constexpr size_t k_large_packet_max = 65535;
// Held packets are written once this many are held, not only at the end of
// the receive run. The kernel acknowledges each write, and a sender whose
// window is small (the exit node's stack sends at most 32 KiB ahead) then
// hears of the first segments while the rest of its burst is still being
// received, instead of waiting for the whole burst to be written.
constexpr size_t k_held_write_at = 16;

std::atomic<bool> g_no_ipv6_logged{false};

bool machine_has_ipv6() { return access("/proc/net/if_inet6", F_OK) == 0; }

}  // namespace

std::string zark_tun_pick_address(int (*next)()) {
  uint32_t addr = zark_tunnel_addr_from_rand(uint32_t(next()));
  for (int i = 1; i < k_max_draws && zark_tunnel_addr_reserved(addr); i++)
    addr = zark_tunnel_addr_from_rand(uint32_t(next()));
  struct in_addr in;
  in.s_addr = htonl(addr);
  char text[INET_ADDRSTRLEN];
  const char *ipstrp = inet_ntop(AF_INET, &in, text, sizeof text);
  AN(ipstrp);
  return text;
}

std::shared_ptr<zark_tun> zark_tun::open() {
  auto tun = std::make_shared<zark_tun>(passkey{});
  if (!tun->open_devices()) return nullptr;
  return tun;
}

std::shared_ptr<zark_tun> zark_tun::adopt(odr_fd fd, odr_fd fd6, std::string local_ip) {
  auto tun = std::make_shared<zark_tun>(passkey{});
  tun->m_fd = std::move(fd);
  tun->m_fd6 = std::move(fd6);
  tun->m_local_ip = std::move(local_ip);
  if (ODR_nonblocking(tun->m_log, tun->m_fd.get()) != 0) return nullptr;
  if (tun->m_fd6.valid() && ODR_nonblocking(tun->m_log, tun->m_fd6.get()) != 0) return nullptr;
  return tun;
}

zark_tun::zark_tun(passkey)
    : m_os(zark_os::instance()),
      m_log(vtc_logopen("tun", nullptr)),
      m_peer_ip(k_zark_tunnel_peer_text) {
  AN(m_log);
}

bool zark_tun::open_devices() {
  m_fd.reset(m_os->tun_open(&m_name));
  if (!m_fd.valid()) return false;
  m_vnet_hdr = true;
  if (ODR_nonblocking(m_log, m_fd.get()) != 0) return false;
  m_local_ip = zark_tun_pick_address(ODR_rand);
  m_os->tun_setup(m_local_ip, m_peer_ip);
  // Without IPv6 in the kernel there is nothing to keep out of the tunnel.
  if (machine_has_ipv6()) {
    m_fd6.reset(m_os->tun_open(&m_name6, zark_os::tun_kind::extra));
    if (m_fd6.valid() && ODR_nonblocking(m_log, m_fd6.get()) != 0) m_fd6.reset();
  }
  vtc_log(m_log, 2, "Open tun(4) with IPv4 %s.", m_local_ip.c_str());
  return true;
}

zark_tun::~zark_tun() {
  if (m_fd.valid()) vtc_log(m_log, 2, "Close tun(4).");
  m_fd6.reset();
  m_fd.reset();
  vtc_logclose(m_log);
}

void zark_tun::route_ipv6() {
  if (!m_fd6.valid()) {
    if (!g_no_ipv6_logged.exchange(true))
      vtc_log(m_log, 2, "IPv6 is not available on this machine: no IPv6 routes into the tunnel.");
    return;
  }
  m_os->route_add_ipv6_into(m_name6, k_zark_ipv6_min_mtu);
  vtc_log(m_log, 2, "IPv6 is routed into %s and answered with \"no route\".", m_name6.c_str());
}

int zark_tun::is_readable() {
  struct pollfd pfd[2] = {{m_fd.get(), POLLIN, 0}, {m_fd6.get(), POLLIN, 0}};
  int rv = poll(pfd, 2, k_read_wait_ms);
  if (rv < 0) {
    if (errno == EINTR) return 0;
    vtc_log(m_log, 0, "select(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  if (pfd[1].revents & POLLIN) answer_ipv6();
  return (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

void zark_tun::answer_ipv6() {
  uint8_t pkt[k_ipv6_read_max];
  std::vector<uint8_t> answer;
  // Bounded: a flood must not keep the reader from the tunnel.
  for (int i = 0; i < 64; i++) {
    ssize_t n = read(m_fd6.get(), pkt, sizeof pkt);
    if (n <= 0) return;
    if (zark_icmp6_no_route(pkt, size_t(n), &answer))
      (void)!write(m_fd6.get(), answer.data(), answer.size());
  }
}

// An empty non-blocking device (EAGAIN) is no failure and is not logged.
ssize_t zark_tun::read_failed(int e) {
  vtc_log(m_log, 1, "VELEC_00025: read(2) failed: %d %s", e, strerror(e));
  vtc_log(m_log, 0, "VELEC_00067: read() failed: %d %s", e, strerror(e));
  return -1;
}

ssize_t zark_tun::tun_read(void *buf, size_t size) {
  if (m_fd6.valid() && ++m_reads >= k_reads_per_ipv6_look) {
    m_reads = 0;
    answer_ipv6();
  }
  // The rest of a large packet comes without a look at the device.
  if (m_split.pending()) {
    if (ssize_t n = read_packet(buf, size); n > 0) return n;
  }
  // A busy device is read without waiting: one system call per packet. One
  // found empty by the last read is waited on first, which saves a read
  // that would only say so again.
  const bool wait_first = m_found_empty;
  m_found_empty = false;
  for (int pass = 0; pass < 2; pass++) {
    if (pass > 0 || wait_first) {
      int ready = is_readable();
      if (ready < 0) {
        vtc_log(m_log, 0, "tun->is_readable() failed.");
        return -1;
      }
      if (ready == 0) return -2;
    }
    ssize_t n = read_packet(buf, size);
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return read_failed(errno);
    if (wait_first) break;  // it was waited on: nothing came
  }
  return -2;
}

ssize_t zark_tun::tun_read_nowait(void *buf, size_t size) {
  ssize_t n = read_packet(buf, size);
  if (n > 0) return n;
  if (n < 0 && errno != EAGAIN && errno != EINTR) return read_failed(errno);
  m_found_empty = n < 0 && errno == EAGAIN;
  return -2;
}

// The device's header says whether the kernel handed out a large TCP packet
// or left a checksum to fill in.
ssize_t zark_tun::read_packet(void *buf, size_t size) {
  auto *out = static_cast<uint8_t *>(buf);
  if (m_split.pending()) {
    if (size_t n = m_split.next(out, size); n > 0) return ssize_t(n);
  }
  if (!m_vnet_hdr) return read(m_fd.get(), buf, size);
  // A packet that fits goes straight into buf; the rest of a larger one
  // lands where it belongs in m_large.
  if (m_large.empty()) m_large.resize(k_large_packet_max);
  zark_vnet_hdr hdr;
  struct iovec iov[3] = {{&hdr, sizeof hdr}, {buf, size}, {nullptr, 0}};
  if (m_large.size() > size) iov[2] = {m_large.data() + size, m_large.size() - size};
  ssize_t n = readv(m_fd.get(), iov, 3);
  if (n < 0) return n;
  const size_t len = size_t(n) - std::min(size_t(n), sizeof hdr);
  if (len == 0) return dropped_from_device(hdr, len);
  if (hdr.gso_type == 0) {
    // Within the device's MTU every plain packet fits the caller's buffer.
    if (len <= size && zark_tun_complete_checksum(out, len, hdr)) return ssize_t(len);
    return dropped_from_device(hdr, len);
  }
  memcpy(m_large.data(), buf, std::min(len, size));
  if (!m_split.start(m_large.data(), len, hdr)) return dropped_from_device(hdr, len);
  size_t first = m_split.next(out, size);
  return first > 0 ? ssize_t(first) : dropped_from_device(hdr, len);
}

// The kernel hands out nothing else; should it, the first such packet is
// logged, and each is dropped as if nothing had come (-1, EAGAIN).
ssize_t zark_tun::dropped_from_device(const zark_vnet_hdr &hdr, size_t len) {
  if (!m_drop_logged) {
    m_drop_logged = true;
    vtc_log(m_log, 1,
            "VELEC_00346: A packet from %s could not be made plain (offload type %u, "
            "flags %u, %zu bytes): dropped.",
            m_name.c_str(), unsigned(hdr.gso_type), unsigned(hdr.flags), len);
  }
  errno = EAGAIN;
  return -1;
}

void zark_tun::hold_write(const void *pkt, size_t len) {
  if (!m_vnet_hdr) {
    (void)!write(m_fd.get(), pkt, len);
    return;
  }
  const auto *bytes = static_cast<const uint8_t *>(pkt);
  if (m_held.empty() && !zark_tun_coalesce::may_begin_run(bytes, len)) {
    write_alone(bytes, len);
    return;
  }
  if (m_held.add(bytes, len)) {
    if (m_held.held() >= k_held_write_at) write_held();
    return;
  }
  write_held();
  if (!m_held.add(bytes, len)) write_alone(bytes, len);
}

void zark_tun::write_alone(const uint8_t *pkt, size_t len) {
  zark_vnet_hdr plain;
  struct iovec iov[2] = {{&plain, sizeof plain}, {const_cast<uint8_t *>(pkt), len}};
  (void)!writev(m_fd.get(), iov, 2);
}

int zark_tun::write_unit(const struct iovec *iov, int iovcnt, void *self) {
  if (writev(static_cast<zark_tun *>(self)->m_fd.get(), iov, iovcnt) >= 0) return 0;
  return errno;
}

void zark_tun::write_held() {
  if (m_held.empty()) return;
  m_held.flush(write_unit, this);
  if (m_held.merge_refused() && !m_merge_refused_logged) {
    m_merge_refused_logged = true;
    vtc_log(m_log, 1, "The kernel refused a merged write to %s: packets go one by one.",
            m_name.c_str());
  }
}

}  // namespace vel
