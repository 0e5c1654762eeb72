/*
 * UI control library, socket side: one connection to the privileged service
 * per status query, one datagram to the daemon per control command. Every
 * socket is closed before returning; failures are logged on odr_vl with the
 * error number and its text.
 * Threads: any; nothing is shared but the log handle.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include "odr.h"
#include "odr_fd.h"
#include "ui_ctl_os.h"
#include "vtc_log.h"

namespace ui_ctl {

namespace {

// The service answers at once; a silent one must not hang the caller.
constexpr struct timeval k_srv_timeout = {3, 0};

// what: the numbered message up to the error number, e.g. "VELEC_00058:
// connect(2) failed".
void log_errno(const char *what) {
  int err = errno;
  vtc_log(odr_vl, 0, "%s: %d %s", what, err, strerror(err));
}

// The path goes into a zeroed address, and connect gets the full size of it.
int connect_to(int fd, const char *path) {
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path, sizeof sun.sun_path - 1);
  return connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun);
}

}  // namespace

bool srv_request(const char *request, size_t len, std::string *reply) {
  odr_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    log_errno("VELEC_00056: socket(2) failed");
    return false;
  }
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &k_srv_timeout, sizeof k_srv_timeout);
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &k_srv_timeout, sizeof k_srv_timeout);
  if (connect_to(fd.get(), k_srv_sock) != 0) {
    log_errno("VELEC_00058: connect(2) failed");
    return false;
  }
  if (send(fd.get(), request, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
    log_errno("VELEC_00059: send(2) failed");
    return false;
  }
  char buf[k_request_size];
  ssize_t got = recv(fd.get(), buf, sizeof buf, 0);
  if (got < 0) {
    log_errno("VELEC_00060: recv(2) failed");
    return false;
  }
  // One byte is kept free so that the text can be terminated in the buffer.
  reply->assign(buf,
                static_cast<size_t>(got) < sizeof buf ? static_cast<size_t>(got) : sizeof buf - 1);
  return true;
}

void ctl_send(const char *datagram, size_t len) {
  odr_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    log_errno("VELEC_00131: socket(2) failed");
    return;
  }
  if (connect_to(fd.get(), k_ctl_sock) != 0) {
    log_errno("VELEC_00132: connect(2) failed");
    return;
  }
  if (send(fd.get(), datagram, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len))
    log_errno("VELEC_00133: send(2) failed");
}

}  // namespace ui_ctl
