/*
 * Test twins of the UI control library's peers, in the working directory the
 * tests gave ODR_libinit: a privileged service on "velzark_srv.sock" that
 * answers one connection with prepared bytes, a daemon control socket on
 * "velzark.sock" that collects datagrams, and a capture of the library's log
 * lines. The fake service runs one thread of its own, joined on destruction.
 */
#ifndef UI_CTL_FAKES_H
#define UI_CTL_FAKES_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "odr_fd.h"

namespace ui_ctl_test {

inline constexpr const char *k_srv_sock = "velzark_srv.sock";
inline constexpr const char *k_ctl_sock = "velzark.sock";

// A Unix socket of the given type bound to path (relative to the current
// directory); invalid if that failed.
inline odr_fd bound_socket(int type, const char *path) {
  odr_fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path, sizeof sun.sun_path - 1);
  unlink(path);
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0)
    return odr_fd();
  return fd;
}

// Waits up to ms milliseconds for fd to become readable.
inline bool readable_within(int fd, int ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, ms) == 1;
}

// The service: accepts one connection, reads the request once, then sends
// the prepared reply (if any) and closes; a silent one holds the connection
// open until destroyed.
class fake_service {
 public:
  enum class mode { reply, silent };

  explicit fake_service(std::string reply, mode m = mode::reply)
      : m_reply(std::move(reply)), m_mode(m), m_fd(bound_socket(SOCK_STREAM, k_srv_sock)) {
    if (m_fd.valid() && listen(m_fd.get(), 4) == 0) m_thread = std::thread([this] { serve(); });
  }
  ~fake_service() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    unlink(k_srv_sock);
  }
  fake_service(const fake_service &) = delete;
  fake_service &operator=(const fake_service &) = delete;

  bool ok() const { return m_thread.joinable(); }
  std::string request() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_request;
  }

 private:
  static constexpr int k_accept_wait_ms = 5000;
  static constexpr int k_poll_step_ms = 50;

  void serve() {
    if (!readable_within(m_fd.get(), k_accept_wait_ms)) return;
    odr_fd conn(accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    char buf[4096];
    ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (n > 0) m_request.assign(buf, static_cast<size_t>(n));
    }
    if (m_mode == mode::reply) {
      if (!m_reply.empty()) (void)send(conn.get(), m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
      return;
    }
    while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(k_poll_step_ms));
  }

  const std::string m_reply;
  const mode m_mode;
  odr_fd m_fd;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::string m_request;  // guarded by m_mutex
  std::thread m_thread;
};

// The daemon's control socket; the test reads what arrived.
class fake_daemon {
 public:
  fake_daemon() : m_fd(bound_socket(SOCK_DGRAM, k_ctl_sock)) {}
  ~fake_daemon() { unlink(k_ctl_sock); }
  fake_daemon(const fake_daemon &) = delete;
  fake_daemon &operator=(const fake_daemon &) = delete;

  bool ok() const { return m_fd.valid(); }
  // The datagrams that arrived, waiting up to ms for the first one.
  std::vector<std::string> received(int ms = 1000) {
    std::vector<std::string> all;
    int wait = ms;
    char buf[8192];
    while (all.size() < k_max_datagrams && readable_within(m_fd.get(), wait)) {
      ssize_t n = recv(m_fd.get(), buf, sizeof buf, 0);
      if (n < 0) break;
      all.emplace_back(buf, static_cast<size_t>(n));
      wait = 0;
    }
    return all;
  }

 private:
  static constexpr size_t k_max_datagrams = 16;
  odr_fd m_fd;
};

}  // namespace ui_ctl_test

#endif
