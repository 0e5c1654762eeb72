/*
 * The socket side of an exit node's long poll: a wake-up event that the
 * session registry triggers, a wait on that event and on the listen's own
 * connection (so a peer that hangs up is noticed at once), and the way to
 * end the poll without a reply. Runs on the HTTP worker thread that serves
 * the listen; wake() may be called from any thread.
 */
#ifndef VELZARK_SIGNAL_LISTEN_WAIT_H
#define VELZARK_SIGNAL_LISTEN_WAIT_H

#include <chrono>

#include "odr_fd.h"

typedef struct ssl_st SSL;

namespace vel {

class listen_wait {
 public:
  // connection: the listen's TLS session (its socket is watched), or null.
  explicit listen_wait(const SSL *connection);
  listen_wait(const listen_wait &) = delete;
  listen_wait &operator=(const listen_wait &) = delete;

  // 0 ready; -1 when the event could not be made (logged).
  int init();
  void wake();

  enum class outcome { woken, timed_out, peer_gone };
  outcome wait(std::chrono::milliseconds limit);

  // Ends the exchange with a TLS close and no HTTP reply, which the daemon
  // reads as a long poll closed by the server.
  void close_without_reply();

 private:
  const SSL *m_connection;
  int m_socket;
  odr_fd m_event;
};

}  // namespace vel

#endif
