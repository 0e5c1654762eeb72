/*
 * zark_os (control socket part): the shared instance and the control socket.
 * Threads: instance() may be called from any thread; ipc_create and ipc_recv
 * run on the control receive thread only, so the socket needs no lock.
 */
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "odr.h"
#include "vas.h"
#include "vlck.h"
#include "vtc_log.h"
#include "zark_os.h"

namespace vel {

namespace {
constexpr int k_recv_wait_ms = 1000;  // the receive thread tests its stop flag this often
}

std::shared_ptr<zark_os> zark_os::instance() {
  static vlck_mutex slot_mutex;
  static std::shared_ptr<zark_os> slot GUARDED_BY(slot_mutex);
  vlck_guard hold(slot_mutex);
  if (!slot) slot = std::make_shared<zark_os>(passkey{});
  return slot;
}

zark_os::zark_os(passkey) : m_log(vtc_logopen("os", nullptr)), m_ipc_path(k_ipc_path) { AN(m_log); }

zark_os::~zark_os() { vtc_logclose(m_log); }

int zark_os::ipc_create(const char *owner) {
  odr_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    vtc_log(m_log, 0, "socket failed: %d %s", errno, strerror(errno));
    return -1;
  }

  struct sockaddr_un sun;
  // The path is a fixed short name, far below the size of sun_path.
  AZ(ODR_unix_address(m_ipc_path.c_str(), &sun));

  // A file left by a killed daemon would make bind fail.
  (void)unlink(m_ipc_path.c_str());
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + m_ipc_path.size());
  if (bind(fd.get(), (struct sockaddr *)&sun, len) != 0) {
    vtc_log(m_log, 0, "bind failed: %d %s", errno, strerror(errno));
    return -1;
  }
  // Only root and the owner may send, whatever the umask: the mode keeps
  // others from connecting, and each datagram's credentials are checked.
  if (chmod(m_ipc_path.c_str(), 0600) != 0) {
    vtc_log(m_log, 0, "VELEC_00311: chmod(%s, 0600) failed: %d %s", m_ipc_path.c_str(), errno,
            strerror(errno));
    return -1;
  }
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    vtc_log(m_log, 0, "VELEC_00312: setsockopt(SO_PASSCRED) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  m_ipc_owner_uid = 0;
  if (owner != nullptr) ipc_set_owner(owner);
  m_ipc_fd = std::move(fd);
  return 0;
}

void zark_os::ipc_set_owner(const char *user) {
  uid_t uid;
  if (ODR_chown_to_user(m_log, m_ipc_path.c_str(), user, &uid) == 0) m_ipc_owner_uid = uid;
}

bool zark_os::ipc_sender_allowed(uid_t uid) const {
  return uid == 0 || uid == geteuid() || uid == m_ipc_owner_uid;
}

ssize_t zark_os::ipc_recv(char *buf, size_t size, size_t *datagram_len) {
  // poll rather than select: the open-file limit is raised at start, and a
  // descriptor above FD_SETSIZE must not overrun an fd_set.
  struct pollfd pfd = {m_ipc_fd.get(), POLLIN, 0};
  int ready = poll(&pfd, 1, k_recv_wait_ms);
  if (ready < 0) {
    if (errno == EINTR) return -2;
    vtc_log(m_log, 0, "select(2) error: %d %s", errno, strerror(errno));
    return -1;
  }
  if (ready == 0) return -2;

  // MSG_TRUNC makes a datagram socket report the datagram's full length, so a
  // cut can be told apart from a datagram that just filled the buffer.
  struct iovec iov = {buf, size};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(m_ipc_fd.get(), &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return -2;
    vtc_log(m_log, 1, "VELEC_00026: recv(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  const struct ucred *cred = nullptr;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
      cred = reinterpret_cast<const struct ucred *>(CMSG_DATA(c));
  if (cred == nullptr || !ipc_sender_allowed(cred->uid)) {
    vtc_log(m_log, 1,
            "VELEC_00313: Datagram of %zd bytes from uid %ld (pid %ld) dropped: only root and the "
            "socket's owner may steer the daemon.",
            n, cred != nullptr ? (long)cred->uid : -1L, cred != nullptr ? (long)cred->pid : -1L);
    return -2;
  }
  if (datagram_len != nullptr) *datagram_len = (size_t)n;
  return (size_t)n > size ? (ssize_t)size : n;
}

}  // namespace vel
