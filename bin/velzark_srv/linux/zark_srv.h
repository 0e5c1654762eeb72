/*
 * zark_srv: the service socket and its serving loop. One connection at a
 * time is accepted, read once, answered and closed. Whenever a quiet time
 * passes without a connection, the daemon is looked after (started if it
 * does not run), so clients that connect more often than that hold the
 * periodic start off and only their own code 2 starts the daemon.
 *
 * Stopping: the shutdown signals (SIGTERM, SIGINT, SIGHUP) must be blocked
 * in every thread before setup; they arrive on a signalfd that every wait of
 * the loop watches, and that is looked at again right before every daemon
 * start, so a service that is being stopped never starts the daemon.
 * Threads: the service's main thread only.
 */
#ifndef ZARK_SRV_H
#define ZARK_SRV_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include "odr_fd.h"

struct vtc_handle;

namespace vel {

class zark_srv_daemon;

inline constexpr const char *k_srv_socket = "velzark_srv.sock";

struct zark_srv_timing {
  // Without a connection for this long, the daemon is looked after.
  std::chrono::milliseconds quiet{3000};
  // The pause after a failed wait, accept or read and after a refused
  // request, so a misbehaving client cannot keep the service spinning.
  std::chrono::milliseconds pause{1000};
  // A connected client has this long to send its request.
  std::chrono::milliseconds request{2000};
};

class zark_srv {
 public:
  zark_srv(struct vtc_handle *log, zark_srv_daemon &daemon, zark_srv_timing timing = {});
  // Closes the socket and removes its file, if it is still the one made here.
  ~zark_srv();
  zark_srv(const zark_srv &) = delete;
  zark_srv &operator=(const zark_srv &) = delete;

  // The signalfd and the socket at path (backlog 32), handed to owner when
  // given; an unknown owner or a failed change is logged and the socket
  // stays root's. 0, or -1 after an error line (the service then exits 1).
  int setup(const char *path, const char *owner);

  // Starts the daemon unless a stop was asked for; the daemon's status.
  int start_daemon();

  // Serves until a shutdown signal arrives; returns its number.
  int serve();

 private:
  void serve_one();
  ssize_t read_request(int fd, char *buf, size_t size);
  // Waits up to timeout for a shutdown signal; true when one arrived.
  bool wait_for_signal(std::chrono::milliseconds timeout);
  bool stop_requested() { return wait_for_signal(std::chrono::milliseconds(0)); }
  void pause() { (void)wait_for_signal(m_timing.pause); }

  struct vtc_handle *const m_log;
  zark_srv_daemon &m_daemon;
  const zark_srv_timing m_timing;
  odr_fd m_listen;
  odr_fd m_signals;
  int m_signal = 0;  // the shutdown signal, once it came
  std::string m_path;
  dev_t m_dev = 0;  // the socket file made by setup
  ino_t m_ino = 0;
};

}  // namespace vel

#endif
