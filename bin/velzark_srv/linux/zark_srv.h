/*
 * zark_srv: the service socket and its serving loop. One poll loop serves
 * up to k_srv_max_clients connections at once: each is read once, answered
 * and closed, and one that sends nothing within its deadline is closed, so a
 * silent client holds up nobody but itself. More clients wait in the
 * listen backlog until a place is free. The daemon is looked after (started
 * if it does not run) at a fixed rhythm that no traffic on the socket
 * moves: a killed daemon comes back within one period however busy the
 * socket is.
 *
 * Who may connect: the socket file is 0600 and handed to the desktop user
 * before the service listens, so only root and that user can connect,
 * whatever the umask, not even another user who tries right after the bind.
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
#include <vector>

#include "odr_fd.h"
#include "zark_srv_proto.h"

struct vtc_handle;

namespace vel {

class zark_srv_daemon;

inline constexpr const char *k_srv_socket = k_srv_sock;
// Connections served at once; each holds one descriptor for at most
// request + pause.
inline constexpr size_t k_srv_max_clients = 64;

struct zark_srv_timing {
  // The daemon is looked after this often, whatever the socket's traffic.
  std::chrono::milliseconds check{3000};
  // How long a refused or failed request's connection is held before it is
  // closed, and how long accepting rests after a failed accept or the loop
  // after a failed wait, so a misbehaving client cannot keep the service
  // spinning (or its log growing) at full speed.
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

  // The signalfd and the socket at path (backlog 32), mode 0600, handed to
  // owner when given; an unknown owner or a failed change is logged and the
  // socket stays root's. 0, or -1 after an error line (the service then
  // exits 1).
  int setup(const char *path, const char *owner);

  // Starts the daemon unless a stop was asked for; the daemon's status.
  int start_daemon();

  // Serves until a shutdown signal arrives; returns its number.
  int serve();

 private:
  using clock = std::chrono::steady_clock;
  struct client {
    odr_fd fd;
    clock::time_point deadline;  // of its request; of its close when refused
    bool refused = false;        // only waiting to be closed
  };

  void look_after_daemon(clock::time_point now);
  void accept_clients(clock::time_point now);
  // Reads the request of a client whose socket is ready and answers it;
  // the client is closed when answered, or held for the pause when refused.
  void serve_client(client &c, clock::time_point now);
  void refuse(client &c, clock::time_point now);
  // Closes the clients whose deadline has passed, logging each request
  // that never came.
  void close_expired(clock::time_point now);
  bool accepting(clock::time_point now) const;
  int poll_timeout_ms(clock::time_point now) const;
  // Waits up to timeout for a shutdown signal; true when one arrived.
  bool wait_for_signal(std::chrono::milliseconds timeout);
  bool stop_requested() { return wait_for_signal(std::chrono::milliseconds(0)); }
  void pause() { (void)wait_for_signal(m_timing.pause); }

  struct vtc_handle *const m_log;
  zark_srv_daemon &m_daemon;
  const zark_srv_timing m_timing;
  odr_fd m_listen;
  odr_fd m_signals;
  std::vector<client> m_clients;    // at most k_srv_max_clients
  clock::time_point m_next_check;   // of the daemon
  clock::time_point m_accept_rest;  // no accept before this, after a failed one
  int m_signal = 0;                 // the shutdown signal, once it came
  std::string m_path;
  dev_t m_dev = 0;  // the socket file made by setup
  ino_t m_ino = 0;
};

}  // namespace vel

#endif
