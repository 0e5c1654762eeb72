/*
 * zark_lwip_tcp_proxy: the exit node's TCP proxy. Every TCP connection that
 * a client's device opens through the stack (to any address and port) is
 * paired with a non-blocking host socket connected to the same destination,
 * and bytes are copied both ways with back-pressure (the session state
 * machine is in zark_lwip_tcp_proxy_sess.h). Destinations inside the exit
 * node's own machine and networks are refused (zark_dest_filter.h): the
 * client's connection is reset, without a session or an access-log line.
 * Every new session adds one line to the access log (zark_access_log.h).
 * One client address holds at most k_zark_tcp_sessions_per_client sessions
 * (each holds a host descriptor until its release); a connection beyond
 * that is reset after its handshake, and the refusals are logged at most
 * once a second per client with their count (zark_log_throttle.h), as are
 * the other warnings a client can repeat per connection.
 *
 * Threads:
 *   - stack thread (or any thread that feeds the stack under the core lock):
 *     accept (session creation, under the session lock) and the connection
 *     callbacks;
 *   - back-end thread: collect, process (socket reads, idle rules, release),
 *     log_stat, drain_access_log; once the session lock is released it runs
 *     the stack work of a few short reads itself, under the core lock, and
 *     posts that of bulk reads and releases;
 *   - destruction: the thread that destroys the stack glue, after the
 *     back-end thread has stopped.
 * Lock order: the stack's core lock, then the session lock, then the peer
 * server manager's lock (origin look-up), then the access-log lock.
 */
#ifndef ZARK_LWIP_TCP_PROXY_H
#define ZARK_LWIP_TCP_PROXY_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odr_fd.h"
#include "vlck.h"
#include "zark_access_log.h"
#include "zark_log_throttle.h"
#include "zark_lwip_core.h"
#include "zark_lwip_proxy.h"
#include "zark_lwip_tcp_proxy_sess.h"

struct vtc_handle;

namespace vel {

// Idle rules, in seconds of time(2).
constexpr time_t k_zark_tcp_release_after = 60;  // detached, then released
constexpr time_t k_zark_tcp_expire_after = 600;  // no remote data: closed
// Bytes read from a socket at once; one write request each.
constexpr size_t k_zark_tcp_read_size = 8192;
// Hash buckets of the session table.
constexpr size_t k_zark_tcp_buckets = 512;
// Sessions one client address may hold. A browser keeps at most about 256
// sockets open in all (6 per host); a closed session keeps its host
// descriptor until its release, up to 60 s later, and other programs of the
// device connect too. 512 leaves room for all of that, and bounds what one
// client can take of the exit node's descriptors.
constexpr int k_zark_tcp_sessions_per_client = 512;

// The key hash: 32-bit FNV-1 from 0x2000023 over the source address (as
// stored), the source port (low byte first), the destination address and
// the destination port (low byte first).
uint32_t zark_lwip_tcp_proxy_hash(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr,
                                  uint16_t dst_port);

class zark_lwip_tcp_proxy : public zark_lwip_tcp_acceptor {
 public:
  // Which destinations (network byte order) are refused; the time in
  // seconds. Tests put their own in; the defaults are the process-wide
  // destination filter and time(2).
  using refuse_fn = std::function<bool(uint32_t)>;
  using clock_fn = std::function<time_t()>;

  // release_after: how long a detached session keeps its socket after its
  // last remote data. The daemon keeps k_zark_tcp_release_after; a test
  // harness asks for less, so that its run need not wait a minute.
  explicit zark_lwip_tcp_proxy(time_t release_after = k_zark_tcp_release_after);
  // warn_clock: the warning throttle's clock (monotonic seconds) when set.
  zark_lwip_tcp_proxy(refuse_fn refuse, clock_fn now, zark_throttle::clock_fn warn_clock = nullptr,
                      time_t release_after = k_zark_tcp_release_after);
  ~zark_lwip_tcp_proxy() override;
  zark_lwip_tcp_proxy(const zark_lwip_tcp_proxy &) = delete;
  zark_lwip_tcp_proxy &operator=(const zark_lwip_tcp_proxy &) = delete;

  // zark_lwip_tcp_acceptor
  void set_peer_server_manager(zark_lwip_peers *peers) override;
  err_t accept(zark_lwip *lwip, struct tcp_pcb *newpcb, err_t err) override;
  int collect(zark_lwip_pollset &set) override;
  void process(const zark_lwip_pollset &set) override;
  void log_stat() override;
  void drain_access_log(FILE *fp) override;

  // Stack thread: the session of this key and connection, made (socket
  // connecting, access-log line queued) when there is none; null when the
  // destination is refused, the client holds k_zark_tcp_sessions_per_client
  // sessions, or the socket cannot be made.
  zark_lwip_tcp_sess *sess_lookup(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr,
                                  uint16_t dst_port, zark_lwip *lwip, struct tcp_pcb *pcb);

  // Back-end thread: starts the release of a session (unlinks it under the
  // session lock, then posts its destruction to the stack thread).
  void sess_release(zark_lwip_tcp_sess *sp) EXCLUDES(m_sess_lock);

  // Stack thread: a session's socket may be read again, or must now be
  // watched for room; wakes the back-end from its wait.
  void wake_backend();

  // Stack thread: sp's client data goes to its socket at the end of the
  // current input batch, in one write with whatever the batch adds.
  void defer_forward(zark_lwip_tcp_sess *sp) REQUIRES(g_lwip_core);
  void input_batch_done() override;

  struct vtc_handle *log() const {
    return m_log;
  }
  time_t now() const { return m_now(); }

  // For tests and diagnostics.
  int session_count();
  // The session of this key (any connection), or null. The pointer stays
  // valid until the session's release.
  zark_lwip_tcp_sess *sess_find(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr,
                                uint16_t dst_port);
  size_t access_log_size() override { return m_access_log.size(); }

 private:
  void sessinit(size_t elements);
  void sess_log(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port,
                time_t t);
  // Takes sp out of the table and hands it back.
  std::unique_ptr<zark_lwip_tcp_sess> sess_free_unlink_locked(zark_lwip_tcp_sess *sp)
      REQUIRES(m_sess_lock);
  void teardown_sessions();

  struct vtc_handle *m_log = nullptr;
  refuse_fn m_refuse;
  clock_fn m_now;
  const time_t m_release_after;

  vlck_mutex m_sess_lock ACQUIRED_AFTER(g_lwip_core);
  // Creation order. Owns every linked session.
  std::list<std::unique_ptr<zark_lwip_tcp_sess>> m_sessions GUARDED_BY(m_sess_lock);
  std::vector<std::vector<zark_lwip_tcp_sess *>> m_sesstbl GUARDED_BY(m_sess_lock);
  uint32_t m_mask = 0;
  int m_n_sess GUARDED_BY(m_sess_lock) = 0;
  // Sessions per client address.
  std::unordered_map<uint32_t, int> m_per_client GUARDED_BY(m_sess_lock);
  zark_log_throttle m_warn;

  zark_access_log m_access_log;
  std::atomic<zark_lwip_peers *> m_peers{nullptr};

  // Wakes the back-end when a session may be read again (stack thread
  // writes, back-end reads).
  odr_fd m_wake;
  // Set once a connection was accepted: the stack runs, and teardown must
  // go through its thread.
  std::atomic<zark_lwip *> m_stack{nullptr};
  // Stack thread: sessions whose client data waits for the end of the
  // input batch. Empty outside a batch.
  std::vector<zark_lwip_tcp_sess *> m_deferred GUARDED_BY(g_lwip_core);
};

}  // namespace vel

#endif
