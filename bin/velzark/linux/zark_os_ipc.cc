/*
 * zark_os (control socket part): the shared instance and the control socket.
 * Threads: instance() may be called from any thread; ipc_create and ipc_recv
 * run on the control receive thread only, so the socket needs no lock.
 */
#include "zark_os.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "odr.h"
#include "vas.h"
#include "vtc_log.h"

namespace vel {

namespace {
constexpr int k_recv_wait_ms = 1000;  // the receive thread tests its stop flag this often
}

std::shared_ptr<zark_os> zark_os::instance() {
  static std::mutex slot_mutex;
  static std::shared_ptr<zark_os> slot;
  std::lock_guard<std::mutex> hold(slot_mutex);
  if (!slot) slot = std::make_shared<zark_os>(passkey{});
  return slot;
}

zark_os::zark_os(passkey) : m_log(vtc_logopen("os", nullptr)), m_ipc_path(k_ipc_path) { AN(m_log); }

zark_os::~zark_os() { vtc_logclose(m_log); }

int zark_os::ipc_create(const char *owner) {
  zark_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    vtc_log(m_log, 0, "socket failed: %d %s", errno, strerror(errno));
    return -1;
  }

  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  // The path is a fixed short name, far below the size of sun_path.
  assert_(m_ipc_path.size() < sizeof sun.sun_path);
  memcpy(sun.sun_path, m_ipc_path.c_str(), m_ipc_path.size());

  // A file left by a killed daemon would make bind fail.
  (void)unlink(m_ipc_path.c_str());
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + m_ipc_path.size());
  if (bind(fd.get(), (struct sockaddr *)&sun, len) != 0) {
    vtc_log(m_log, 0, "bind failed: %d %s", errno, strerror(errno));
    return -1;
  }
  if (owner != nullptr) ipc_set_owner(owner);
  m_ipc_fd = std::move(fd);
  return 0;
}

void zark_os::ipc_set_owner(const char *user) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? (size_t)hint : 16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  int err;
  while ((err = getpwnam_r(user, &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20))
    scratch.resize(scratch.size() * 2);
  if (found == nullptr) {
    if (err != 0)
      vtc_log(m_log, 0, "getpwnam(%s) failed: %d %s; %s stays owned by root.", user, err,
              strerror(err), m_ipc_path.c_str());
    else
      vtc_log(m_log, 0, "No such user %s; %s stays owned by root.", user, m_ipc_path.c_str());
    return;
  }
  if (chown(m_ipc_path.c_str(), found->pw_uid, (gid_t)-1) != 0) {
    vtc_log(m_log, 0, "chown(%s, %s) failed: %d %s; it stays owned by root.", m_ipc_path.c_str(),
            user, errno, strerror(errno));
    return;
  }
  vtc_log(m_log, 3, "%s is owned by %s (uid %u).", m_ipc_path.c_str(), user,
          (unsigned)found->pw_uid);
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
  ssize_t n = ODR_recv(m_log, m_ipc_fd.get(), buf, size, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? -2 : -1;
  if (datagram_len != nullptr) *datagram_len = (size_t)n;
  return (size_t)n > size ? (ssize_t)size : n;
}

}  // namespace vel
