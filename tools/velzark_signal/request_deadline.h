/*
 * Deadline for receiving each request of the signalling server. A
 * connection has `limit` from the start of its TLS handshake, or from the
 * end of its previous reply, until its request head and body are read
 * whole; one that takes longer is shut down, which ends the read that holds
 * its worker at once. The HTTP library's read timeout alone restarts with
 * every byte, so a client sending one byte every few seconds could hold a
 * worker for hours.
 *
 * Connections are known by an opaque key (the TLS session) and their
 * socket. attach() hooks the TLS side: a connection is armed when its
 * handshake starts and forgotten when its TLS session is freed, which the
 * HTTP library does before it closes the socket. The handlers report
 * request_read() and the request log reply_sent().
 *
 * Since this sees every connection from its start to its end, it also
 * bounds the connections of each address (origin_cap.h): one beyond the
 * bound is shut down when its handshake starts, before it has cost more
 * than a moment of its worker.
 *
 * Threads: arm(), forget(), request_read(), reply_sent() and
 * origin_on_this_thread() run on the HTTP workers; one watchdog thread of this object shuts sockets
 * down. All state is under m_mutex, and the watchdog shuts a socket down only while holding it,
 * between arm() and forget() of that socket: never a descriptor number that has since been reused.
 * Destruction stops and joins the watchdog.
 */
#ifndef VELZARK_SIGNAL_REQUEST_DEADLINE_H
#define VELZARK_SIGNAL_REQUEST_DEADLINE_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "origin_cap.h"
#include "vlck.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vel {

class request_deadlines {
 public:
  // Each address may hold max_per_origin connections (at least 1) at once.
  request_deadlines(std::chrono::milliseconds limit, std::size_t max_per_origin);
  ~request_deadlines();
  request_deadlines(const request_deadlines &) = delete;
  request_deadlines &operator=(const request_deadlines &) = delete;

  // Arms every connection that ctx accepts. The object must outlive the
  // server that uses ctx. 0, or -1 (logged) when OpenSSL refused.
  int attach(SSL_CTX &ctx);

  // A connection starts waiting for its first request, or is shut down at
  // once when its address holds its share of connections already. A key
  // already known is left as it is.
  void arm(const void *key, int fd);
  // Its request is read whole: no deadline while the handler runs.
  void request_read(const void *key);
  // Its reply is written: the next request on it has the same limit.
  void reply_sent(const void *key);
  // The connection is closing; its socket is no longer watched.
  void forget(const void *key);

  // The client's address of the connection last armed on this thread, if
  // it is still known, or an empty text. A worker serves one connection
  // from its handshake to its close, so there this names the connection
  // it serves, even where the library has no address for a request.
  std::string origin_on_this_thread();

  // Connections shut down for their deadline so far.
  std::size_t cut_count();
  // Connections shut down at their start for their address's bound so far.
  std::size_t refused_count();

 private:
  using clock = std::chrono::steady_clock;
  struct connection {
    int fd;
    std::string peer;                      // for the log line
    std::optional<clock::time_point> due;  // none while a handler runs
    bool cut = false;
    bool counted = false;  // holds a place in its address's bound
  };

  void watch();

  const std::chrono::milliseconds m_limit;
  vlck_mutex m_mutex;
  vlck_cond m_changed;
  std::unordered_map<const void *, connection> m_connections GUARDED_BY(m_mutex);
  std::size_t m_cut GUARDED_BY(m_mutex) = 0;
  origin_cap m_cap GUARDED_BY(m_mutex);
  std::size_t m_refused GUARDED_BY(m_mutex) = 0;
  bool m_stopping GUARDED_BY(m_mutex) = false;
  std::thread m_watchdog;  // last: starts once everything above exists
};

}  // namespace vel

#endif
