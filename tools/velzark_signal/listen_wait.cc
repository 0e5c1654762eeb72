/*
 * Waiting side of an exit node's long poll (one per waiting listen, on its
 * HTTP worker thread). wake() only writes to an eventfd, so the registry
 * may call it under its lock from any thread.
 */
#include "listen_wait.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "signal_log.h"

namespace vel {

listen_wait::listen_wait(const SSL *connection)
    : m_connection(connection), m_socket(connection ? SSL_get_fd(connection) : -1) {}

int listen_wait::init() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    signal_log(log_level::error, "VELEC_09013: eventfd() failed: %d %s", errno,
               std::strerror(errno));
    return -1;
  }
  m_event.reset(fd);
  return 0;
}

void listen_wait::wake() {
  std::uint64_t one = 1;
  // A full counter still wakes the waiter; nothing else can fail here.
  ssize_t n = write(m_event.get(), &one, sizeof one);
  (void)n;
}

listen_wait::outcome listen_wait::wait(std::chrono::milliseconds limit) {
  pollfd fds[2] = {};
  fds[0].fd = m_event.get();
  fds[0].events = POLLIN;
  nfds_t count = 1;
  if (m_socket >= 0) {
    // The daemon sends nothing after its request, so a hang-up here means
    // the exit node stopped listening.
    fds[1].fd = m_socket;
    fds[1].events = POLLRDHUP;
    count = 2;
  }
  int rc = poll(fds, count, static_cast<int>(limit.count()));
  if (rc < 0) return outcome::timed_out;  // EINTR: the caller looks again
  if (count == 2 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return outcome::peer_gone;
  if (fds[0].revents & POLLIN) {
    std::uint64_t value;
    ssize_t n = read(m_event.get(), &value, sizeof value);
    (void)n;
    return outcome::woken;
  }
  return outcome::timed_out;
}

void listen_wait::close_without_reply() {
  if (!m_connection) return;
  // This worker thread owns the TLS session while the handler runs.
  SSL *ssl = const_cast<SSL *>(m_connection);
  SSL_shutdown(ssl);
  shutdown(m_socket, SHUT_WR);
  // A peer that is already gone makes the close fail; that must not stay
  // in this worker thread's error queue for the next connection it serves.
  ERR_clear_error();
}

}  // namespace vel
