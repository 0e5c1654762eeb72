/*
 * zark_lwip_udp_proxy: the exit node's UDP proxy. Every UDP datagram that a
 * client's device sends, to any destination, comes from the stack with its
 * destination; it leaves through one host socket per client endpoint
 * (client address and source port), whatever the destination. Every datagram
 * that reaches such a socket, from any sender, goes back into the stack to
 * the client endpoint with the sender's address and port as its source.
 * Mapping and filtering are thus endpoint-independent.
 *
 * Destinations inside the exit node's own machine and networks are refused
 * (zark_dest_filter.h): such datagrams are dropped silently, without a
 * session. One client address holds at most 101 sessions; a session idle
 * for more than 600 s is destroyed. Warnings that a client (or a remote
 * writing to its socket) can repeat per datagram, the throttled session
 * first, are logged at most once a second per client with a count of those
 * held back (zark_log_throttle.h). Every new session adds one access-log
 * line (zark_access_log.h) whose destination reads 0.0.0.0:0, a session
 * having no single destination.
 *
 * Threads:
 *   - stack work, core lock held (the stack thread, or the ICE library's
 *     thread feeding a short run itself): recv (look-up, creation and the
 *     send to the remote, all under the session lock);
 *   - back-end thread: collect, process (ageing, one read per readable
 *     socket), log_stat, drain_access_log; after the session lock is
 *     released, a pass's few replies go into the stack under the core lock
 *     on this thread and a longer run is posted to the stack thread;
 *   - destruction: the thread that destroys the stack glue, after the
 *     back-end thread has stopped and the stack no longer calls recv.
 * Lock order: the session lock, then the peer server manager's lock (origin
 * look-up), then the access-log lock.
 */
#ifndef ZARK_LWIP_UDP_PROXY_H
#define ZARK_LWIP_UDP_PROXY_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

#include "odr_fd.h"
#include "vlck.h"
#include "zark_access_log.h"
#include "zark_log_throttle.h"
#include "zark_lwip_core.h"
#include "zark_lwip_proxy.h"
#include "zark_lwip_udp_proxy_send.h"
#include "zark_lwip_udp_proxy_sess.h"
#include "zark_thread_roles.h"

struct vtc_handle;

namespace vel {

// Longest datagram read from a session socket; a longer one is cut.
constexpr size_t k_zark_udp_read_size = 4096;

class zark_lwip_udp_proxy : public zark_lwip_udp_receiver {
 public:
  // Which destinations (network byte order) are refused; the time in
  // seconds; how a session's socket is made (a non-blocking IPv4 datagram
  // socket, or -1 with errno set). The defaults are the process-wide
  // destination filter, time(2) and socket(2).
  using refuse_fn = std::function<bool(uint32_t)>;
  using clock_fn = std::function<time_t()>;
  using socket_fn = std::function<int()>;

  zark_lwip_udp_proxy();
  // warn_clock: the warning throttle's clock (monotonic seconds) when set.
  zark_lwip_udp_proxy(refuse_fn refuse, clock_fn now, socket_fn open_socket,
                      zark_throttle::clock_fn warn_clock = nullptr);
  ~zark_lwip_udp_proxy() override;
  zark_lwip_udp_proxy(const zark_lwip_udp_proxy &) = delete;
  zark_lwip_udp_proxy &operator=(const zark_lwip_udp_proxy &) = delete;

  // zark_lwip_udp_receiver
  void set_peer_server_manager(zark_lwip_peers *peers) override;
  void recv(zark_lwip *lwip, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src,
            u16_t src_port, const ip_addr_t *dst, u16_t dst_port) REQUIRES(g_lwip_core) override;
  int collect(zark_lwip_pollset &set) override;
  void process(const zark_lwip_pollset &set) REQUIRES(g_role_backend) override;
  void log_stat() override;
  void drain_access_log(FILE *fp) override;

  // The session of the client endpoint src_addr:src_port on pcb, made when
  // there is none (socket opened, access-log line queued); null when the
  // destination is refused, the client address holds its 101 sessions, or
  // no socket can be made. Addresses in network byte order, ports in host
  // order. Holds the session lock while it runs; the session stays valid
  // for the caller only while nothing else may destroy it (the stack thread
  // during a recv, or a test that does not run process).
  zark_lwip_udp_sess *sess_lookup(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr,
                                  uint16_t dst_port, zark_lwip *lwip, struct udp_pcb *pcb);

  struct vtc_handle *log() const {
    return m_log;
  }

  // For tests and diagnostics.
  int session_count();
  size_t access_log_size() override { return m_access_log.size(); }

 private:
  zark_lwip_udp_sess *sess_lookup_locked(uint32_t src_addr, uint16_t src_port, zark_lwip *lwip,
                                         struct udp_pcb *pcb) REQUIRES(m_sess_lock);
  void sess_log(const zark_lwip_udp_sess &sp);
  void sess_destroy_locked(zark_lwip_udp_sess *sp) REQUIRES(m_sess_lock);
  // Reads one datagram of sp and, when it is to be relayed, appends a send
  // request to out. False when there was none to read (or no buffer to
  // hold it): the socket is read again at the next pass.
  bool read_one_locked(zark_lwip_udp_sess *sp, time_t now,
                       std::vector<zark_lwip_udp_sendto_req_ptr> &out)
      REQUIRES(m_sess_lock, g_role_backend);
  // Stack work: a new session's socket is to be watched at once.
  void wake_backend();

  struct vtc_handle *m_log = nullptr;
  refuse_fn m_refuse;
  clock_fn m_now;
  socket_fn m_open_socket;

  vlck_mutex m_sess_lock ACQUIRED_AFTER(g_lwip_core);
  zark_lwip_udp_sess_table m_sesstbl GUARDED_BY(m_sess_lock);

  zark_access_log m_access_log;
  std::atomic<zark_lwip_peers *> m_peers{nullptr};
  zark_log_throttle m_warn;

  // Wakes the back-end from its wait when a session is made, so the first
  // answer to a new endpoint is read at once rather than at the next pass.
  odr_fd m_wake;

  // A datagram that came in several buffers, gathered.
  std::vector<uint8_t> m_gather GUARDED_BY(g_lwip_core);
  // One datagram read from a session socket.
  std::array<uint8_t, k_zark_udp_read_size> m_rxbuf GUARDED_BY(g_role_backend){};
};

}  // namespace vel

#endif
