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

#include <algorithm>

#include "odr.h"
#include "vtc_log.h"
#include "zark_srv_daemon.h"
#include "zark_srv_proto.h"

namespace vel {

namespace {

// Clients beyond the ones being served wait here; a full backlog refuses
// further connects (EAGAIN) until places come free.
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

  // Non-blocking: a client that gave up between the poll and the accept
  // must not hold the loop in accept.
  odr_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  // bind made the file with the umask's bits (0777 under umask 000). Until
  // listen nobody can connect, so the mode and the owner are right before
  // anyone can.
  if (chmod(path, 0600) != 0) {
    vtc_log(m_log, 0, "VELEC_00330: chmod(%s, 0600) failed: %d %s", path, errno, strerror(errno));
    return -1;
  }
  if (owner != nullptr) (void)ODR_chown_to_user(m_log, path, owner, nullptr);
  if (listen(fd.get(), k_backlog) != 0) {
    vtc_log(m_log, 0, "VELEC_00127: listen(2) failed: %d %s", errno, strerror(errno));
    return -1;
  }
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
  m_next_check = clock::now() + m_timing.check;
  while (m_signal == 0) {
    look_after_daemon(clock::now());

    // The signals first, then the listening socket when it is polled, then
    // the clients that still wait for their request; refused clients are
    // only held until their deadline.
    std::vector<struct pollfd> fds;
    fds.reserve(2 + m_clients.size());
    fds.push_back({m_signals.get(), POLLIN, 0});
    const bool listening = accepting(clock::now());
    if (listening) fds.push_back({m_listen.get(), POLLIN, 0});
    std::vector<client *> polled;
    for (client &c : m_clients) {
      if (c.refused) continue;
      fds.push_back({c.fd.get(), POLLIN, 0});
      polled.push_back(&c);
    }
    int ready = poll(fds.data(), fds.size(), poll_timeout_ms(clock::now()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      vtc_log(m_log, 0, "VELEC_00128: select(2) error: %d %s", errno, strerror(errno));
      pause();
      continue;
    }
    if (fds[0].revents != 0 && stop_requested()) break;
    const clock::time_point now = clock::now();
    const size_t first_client = listening ? 2 : 1;
    for (size_t i = 0; i < polled.size(); i++) {
      if (fds[first_client + i].revents != 0) serve_client(*polled[i], now);
    }
    close_expired(now);
    if (listening && fds[1].revents != 0) accept_clients(now);
  }
  m_clients.clear();
  return m_signal;
}

void zark_srv::look_after_daemon(clock::time_point now) {
  if (now < m_next_check) return;
  (void)start_daemon();
  // The rhythm holds: a late check (a long daemon start, a paused loop) is
  // not followed by a burst of them.
  m_next_check += m_timing.check;
  if (m_next_check <= now) m_next_check = now + m_timing.check;
}

bool zark_srv::accepting(clock::time_point now) const {
  return m_clients.size() < k_srv_max_clients && now >= m_accept_rest;
}

int zark_srv::poll_timeout_ms(clock::time_point now) const {
  clock::time_point until = m_next_check;
  for (const client &c : m_clients) until = std::min(until, c.deadline);
  if (m_clients.size() < k_srv_max_clients && m_accept_rest > now)
    until = std::min(until, m_accept_rest);
  if (until <= now) return 0;
  // Rounded up, so the loop does not wake just before a deadline and spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(ms.count());
}

void zark_srv::accept_clients(clock::time_point now) {
  while (m_clients.size() < k_srv_max_clients) {
    odr_fd conn(accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      vtc_log(m_log, 0, "VELEC_00129: accept(2) error: %d %s", errno, strerror(errno));
      // Out of descriptors, most likely: the clients already in keep being
      // served, and accepting is tried again after the pause.
      m_accept_rest = now + m_timing.pause;
      return;
    }
    m_clients.push_back({std::move(conn), now + m_timing.request, false});
  }
}

void zark_srv::refuse(client &c, clock::time_point now) {
  c.refused = true;
  c.deadline = now + m_timing.pause;
}

void zark_srv::close_expired(clock::time_point now) {
  auto done = [&](client &c) {
    if (!c.fd.valid()) return true;
    if (now < c.deadline) return false;
    if (!c.refused)
      vtc_log(m_log, 0, "VELEC_00103: read(2) failed: %d %s", ETIMEDOUT, strerror(ETIMEDOUT));
    return true;
  };
  m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(), done), m_clients.end());
}

void zark_srv::serve_client(client &c, clock::time_point now) {
  char request[k_srv_request_max];
  ssize_t n;
  do {
    n = recv(c.fd.get(), request, sizeof request, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // nothing yet after all
    vtc_log(m_log, 0, "VELEC_00103: read(2) failed: %d %s", errno, strerror(errno));
    refuse(c, now);
    return;
  }
  if (n == 0) {
    vtc_log(m_log, 0, "VELEC_00130: Too short message.");
    refuse(c, now);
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
      refuse(c, now);
      return;
  }
  char reply[k_srv_reply_size];
  ssize_t len = zark_srv_format_reply(reply, sizeof reply, code, status);
  if (len < 0) {
    vtc_log(m_log, 0, "VELEC_00105: cmd %s failed: %d %s", zark_srv_command_name(code), errno,
            strerror(errno));
  } else if (send(c.fd.get(), reply, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT) != len) {
    // The reply is a few bytes into an empty socket buffer: it never blocks.
    vtc_log(m_log, 0, "VELEC_00106: sendto(2) failed: %d %s", errno, strerror(errno));
  }
  c.fd.reset();
}

}  // namespace vel
