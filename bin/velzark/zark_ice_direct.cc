/*
 * zark_ice_direct: sendmmsg on a duplicate of a plain UDP pair's socket (see
 * zark_ice_direct.h). Threads: any; a route is read-only once made.
 */
#include "zark_ice_direct.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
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

int zark_ice_direct_route::send(const zark_ice_datagram *datagrams, size_t count) const {
  struct iovec iov[k_zark_ice_send_batch_max];
  struct mmsghdr msgs[k_zark_ice_send_batch_max];
  size_t sent = 0;
  while (sent < count) {
    unsigned n = unsigned(std::min(count - sent, k_zark_ice_send_batch_max));
    for (unsigned j = 0; j < n; j++) {
      iov[j] = {const_cast<char *>(datagrams[sent + j].data), datagrams[sent + j].size};
      msgs[j] = {};
      msgs[j].msg_hdr.msg_name = const_cast<struct sockaddr_storage *>(&m_to);
      msgs[j].msg_hdr.msg_namelen = m_to_len;
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    int rc = sendmmsg(m_fd.get(), msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      // A full buffer ends the batch like a short count; anything else is
      // a refusal, reported as such when nothing went out.
      if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && sent == 0)
        return ZARK_ICE_ERR_FAILED;
      break;
    }
    sent += size_t(rc);
    if (unsigned(rc) < n) break;
  }
  return int(sent);
}

}  // namespace vel
