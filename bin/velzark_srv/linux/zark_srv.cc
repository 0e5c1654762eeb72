/*
 * zark_srv: the service socket and its serving loop (see the header).
 * Threads: the service's main thread only.
 */
#include "zark_srv.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "odr.h"
#include "vtc_log.h"
#include "zark_srv_daemon.h"
#include "zark_srv_proto.h"

namespace vel {

namespace {

constexpr int k_backlog = 32;

int to_ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

zark_srv::zark_srv(struct vtc_handle *log, zark_srv_daemon &daemon, zark_srv_timing timing)
    : m_log(log), m_daemon(daemon), m_timing(timing) {
  AN(m_log);
}

zark_srv::~zark_srv() {
  m_listen.reset();
  if (m_path.empty()) return;
  // A later instance may have made a socket of its own under the same name.
  struct stat sb;
  if (stat(m_path.c_str(), &sb) == 0 && sb.st_dev == m_dev && sb.st_ino == m_ino)
    (void)unlink(m_path.c_str());
}

int zark_srv::setup(const char *path, const char *owner) {
  sigset_t set;
  ODR_shutdown_signals(&set);
  m_signals.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!m_signals.valid()) {
    vtc_log(m_log, 0, "VELEC_00282: signalfd(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }

  odr_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    vtc_log(m_log, 0, "VELEC_00101: socket(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  struct sockaddr_un sun;
  if (ODR_unix_address(path, &sun) != 0) {
    vtc_log(m_log, 0, "VELEC_00102: bind(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  // A file left by a killed service would make bind fail.
  (void)unlink(path);
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
    vtc_log(m_log, 0, "VELEC_00102: bind(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  struct stat sb;
  if (stat(path, &sb) == 0) {
    m_path = path;
    m_dev = sb.st_dev;
    m_ino = sb.st_ino;
  }
  if (listen(fd.get(), k_backlog) != 0) {
    vtc_log(m_log, 0, "VELEC_00127: listen(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  if (owner != nullptr) (void)ODR_chown_to_user(m_log, path, owner, nullptr);
  m_listen = std::move(fd);
  vtc_log(m_log, 2, "Listening on %s.", path);
  return 0;
}

bool zark_srv::wait_for_signal(std::chrono::milliseconds timeout) {
  if (m_signal != 0) return true;
  struct pollfd p = {m_signals.get(), POLLIN, 0};
  if (poll(&p, 1, to_ms(timeout)) <= 0) return false;
  struct signalfd_siginfo info;
  if (read(m_signals.get(), &info, sizeof info) != (ssize_t)sizeof info) return false;
  m_signal = static_cast<int>(info.ssi_signo);
  vtc_log(m_log, 2, "Signal %d from pid %u: stopping.", m_signal, info.ssi_pid);
  return true;
}

int zark_srv::start_daemon() {
  if (stop_requested()) return k_srv_status_unavailable;
  return m_daemon.start();
}

int zark_srv::serve() {
  while (m_signal == 0) {
    struct pollfd p[2] = {{m_listen.get(), POLLIN, 0}, {m_signals.get(), POLLIN, 0}};
    int ready = poll(p, 2, to_ms(m_timing.quiet));
    if (ready < 0) {
      vtc_log(m_log, 0, "VELEC_00128: select(2) error: %d %s", errno, strerror(errno));
      pause();
    } else if (p[1].revents != 0) {
      (void)stop_requested();
    } else if (ready == 0) {
      (void)start_daemon();
    } else {
      serve_one();
    }
  }
  return m_signal;
}

ssize_t zark_srv::read_request(int fd, char *buf, size_t size) {
  struct pollfd p = {fd, POLLIN, 0};
  int ready = poll(&p, 1, to_ms(m_timing.request));
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) return -1;
  ssize_t n;
  do {
    n = recv(fd, buf, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

void zark_srv::serve_one() {
  odr_fd conn(accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) {
    vtc_log(m_log, 0, "VELEC_00129: accept(2) error: %d %s", errno, strerror(errno));
    pause();
    return;
  }
  char request[k_srv_request_max];
  ssize_t n = read_request(conn.get(), request, sizeof request);
  if (n < 0) {
    vtc_log(m_log, 0, "VELEC_00103: read(2) failed: %d %s", errno, strerror(errno));
    pause();
    return;
  }
  if (n == 0) {
    vtc_log(m_log, 0, "VELEC_00130: Too short message.");
    pause();
    return;
  }
  const int code = zark_srv_request_code(request, (size_t)n);
  int status;
  switch (code) {
    case k_srv_zark_check:
      status = m_daemon.check();
      break;
    case k_srv_zark_execute:
      status = start_daemon();
      break;
    case k_srv_ping:
      status = k_srv_status_ok;
      break;
    default:
      vtc_log(m_log, 0, "VELEC_00104: unknown command: %d", code);
      pause();
      return;
  }
  char reply[k_srv_reply_size];
  ssize_t len = zark_srv_format_reply(reply, sizeof reply, code, status);
  if (len < 0) {
    vtc_log(m_log, 0, "VELEC_00105: cmd %s failed: %d %s", zark_srv_command_name(code), errno,
            strerror(errno));
    return;
  }
  // The reply is a few bytes into an empty socket buffer: it never blocks.
  if (send(conn.get(), reply, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT) != len)
    vtc_log(m_log, 0, "VELEC_00106: sendto(2) failed: %d %s", errno, strerror(errno));
}

}  // namespace vel
