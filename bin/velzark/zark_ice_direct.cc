/*
 * zark_ice_direct: sendmmsg on a duplicate of a plain UDP pair's socket (see
 * zark_ice_direct.h). Threads: any; a route is read-only once made.
 */
#include "zark_ice_direct.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vel {

namespace {

// The kernel's limits on one message it cuts into datagrams: at most 64 of
// them (older kernels' UDP_MAX_SEGMENTS), and all of them in one IP packet
// before the cut (65535 bytes less the IPv6 and UDP headers).
constexpr size_t k_run_datagrams_max = 64;
constexpr size_t k_run_bytes_max = 65535 - 40 - 8;
// Larger datagrams go alone: a cut size above the path's MTU is refused,
// and one of these fits any IPv6 path (1280 bytes) and every usual IPv4 one.
// The tunnel's own datagrams are at most its MTU and the channel's header.
constexpr size_t k_run_datagram_max = 1280 - 40 - 8;

}  // namespace

size_t zark_ice_direct_run(const zark_packet *datagrams, size_t count) {
  if (count == 0) return 0;
  const size_t size = datagrams[0].size;
  if (size == 0 || size > k_run_datagram_max) return 1;
  size_t n = 1;
  size_t bytes = size;
  while (n < count && n < k_run_datagrams_max) {
    const size_t next = datagrams[n].size;
    if (next == 0 || next > size || bytes + next > k_run_bytes_max) break;
    bytes += next;
    n++;
    if (next < size) break;  // a shorter one ends the run
  }
  return n;
}

std::shared_ptr<const zark_ice_direct_route> zark_ice_direct_route::open(
    int socket_fd, const struct sockaddr *to) {
  if (socket_fd < 0 || to == nullptr) return nullptr;
  socklen_t len = 0;
  if (to->sa_family == AF_INET)
    len = sizeof(struct sockaddr_in);
  else if (to->sa_family == AF_INET6)
    len = sizeof(struct sockaddr_in6);
  else
    return nullptr;
  std::shared_ptr<zark_ice_direct_route> r(new zark_ice_direct_route());
  r->m_fd.reset(fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
  if (!r->m_fd.valid()) return nullptr;
  std::memcpy(&r->m_to, to, len);
  r->m_to_len = len;
  return r;
}

int zark_ice_direct_route::send(const zark_packet *datagrams, size_t count) const {
  return zark_send_slices(
      datagrams, count, k_zark_ice_send_batch_max,
      [this](const zark_packet *slice, size_t n) { return send_slice(slice, n); });
}

int zark_ice_direct_route::send_slice(const zark_packet *slice, size_t n) const {
  if (segments()) {
    int rc = send_messages(slice, n, /*runs=*/true);
    if (rc != ZARK_ICE_ERR_FAILED) return rc;
    // The refusal may be of a run alone: the same datagrams one by one say
    // whether the system takes them at all.
    if (zark_ice_direct_run(slice, n) > 1) {
      rc = send_messages(slice, n, /*runs=*/false);
      if (rc > 0) m_segments.store(false, std::memory_order_relaxed);
    }
    return rc;
  }
  return send_messages(slice, n, /*runs=*/false);
}

int zark_ice_direct_route::send_messages(const zark_packet *slice, size_t n, bool runs) const {
  struct iovec iov[k_zark_ice_send_batch_max];
  struct mmsghdr msgs[k_zark_ice_send_batch_max];
  // Each message's datagram count, and the control block of a run.
  size_t datagrams[k_zark_ice_send_batch_max];
  union run_control {
    char buf[CMSG_SPACE(sizeof(uint16_t))];
    struct cmsghdr align;
  } control[k_zark_ice_send_batch_max];
  size_t nmsg = 0;
  for (size_t j = 0; j < n; j++) iov[j] = {const_cast<uint8_t *>(slice[j].data), slice[j].size};
  for (size_t j = 0; j < n; nmsg++) {
    const size_t run = runs ? zark_ice_direct_run(slice + j, n - j) : 1;
    struct msghdr &h = msgs[nmsg].msg_hdr;
    msgs[nmsg] = {};
    h.msg_name = const_cast<struct sockaddr_storage *>(&m_to);
    h.msg_namelen = m_to_len;
    h.msg_iov = &iov[j];
    h.msg_iovlen = run;
    if (run > 1) {
      std::memset(&control[nmsg], 0, sizeof control[nmsg]);
      h.msg_control = control[nmsg].buf;
      h.msg_controllen = sizeof control[nmsg].buf;
      struct cmsghdr *c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(slice[j].size);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    datagrams[nmsg] = run;
    j += run;
  }
  int rc;
  do {
    rc = sendmmsg(m_fd.get(), msgs, unsigned(nmsg), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0) {
    size_t sent = 0;
    for (int m = 0; m < rc; m++) sent += datagrams[m];
    return int(sent);
  }
  // A full buffer ends the batch like a short count; anything else is a
  // refusal.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZARK_ICE_ERR_FAILED;
}

}  // namespace vel
