/*
 * zark_ice_direct: sendmmsg on a duplicate of a plain UDP pair's socket (see
 * zark_ice_direct.h). Threads: any; a route is read-only once made.
 */
#include "zark_ice_direct.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace vel {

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
  struct iovec iov[k_zark_ice_send_batch_max];
  struct mmsghdr msgs[k_zark_ice_send_batch_max];
  for (size_t j = 0; j < n; j++) {
    iov[j] = {const_cast<uint8_t *>(slice[j].data), slice[j].size};
    msgs[j] = {};
    msgs[j].msg_hdr.msg_name = const_cast<struct sockaddr_storage *>(&m_to);
    msgs[j].msg_hdr.msg_namelen = m_to_len;
    msgs[j].msg_hdr.msg_iov = &iov[j];
    msgs[j].msg_hdr.msg_iovlen = 1;
  }
  int rc;
  do {
    rc = sendmmsg(m_fd.get(), msgs, unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0) return rc;
  // A full buffer ends the batch like a short count; anything else is a
  // refusal.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZARK_ICE_ERR_FAILED;
}

}  // namespace vel
