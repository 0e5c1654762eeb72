/*
 * zark_lwip_udp_proxy: session look-up and the client-to-remote direction
 * (stack thread), ageing and the remote-to-client reads (back-end thread),
 * statistics and the access log (see the header).
 * Threads: recv and sess_lookup on the stack thread; collect, process,
 * log_stat and drain_access_log on the back-end thread; the constructor
 * and destructor on the thread that owns the stack glue.
 */
#include "zark_lwip_udp_proxy.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "vas.h"
#include "vtc_log.h"
#include "vtcp.h"
#include "zark_dest_filter.h"
#include "zark_lwip.h"
#include "zark_lwip_netif.h"
#include "zark_lwip_pbuf.h"
#include "zark_lwip_place.h"
#include "zark_lwip_pollset.h"

namespace vel {

namespace {

// Datagrams read from one session's socket in one pass of the back-end, as
// many as one pass runs here as one run (zark_lwip_place.h).
constexpr int k_udp_reads_per_pass = int(k_zark_lwip_here_udp_replies_max);

// A non-blocking IPv4 datagram socket, or -1 with errno set.
int open_session_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  (void)VTCP_nonblocking(fd);
  return fd;
}

// The value printed by "%#x": the address's four stored bytes read least
// significant byte first.
unsigned hexaddr(uint32_t addr) { return (unsigned)addr; }

}  // namespace

zark_lwip_udp_proxy::zark_lwip_udp_proxy()
    : zark_lwip_udp_proxy([](uint32_t addr) { return zark_dest_filter::shared().refused(addr); },
                          [] { return time(nullptr); }, open_session_socket) {}

zark_lwip_udp_proxy::zark_lwip_udp_proxy(refuse_fn refuse, clock_fn now, socket_fn open_socket,
                                         zark_throttle::clock_fn warn_clock)
    : m_refuse(std::move(refuse)),
      m_now(std::move(now)),
      m_open_socket(std::move(open_socket)),
      m_sesstbl(k_zark_udp_buckets),
      m_warn(std::move(warn_clock)) {
  m_log = vtc_logopen("udp_proxy", nullptr);
  AN(m_log);
  m_wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Without it the first answer to a new endpoint waits for the next pass.
  if (!m_wake.valid()) {
    int e = errno;
    vtc_log(m_log, 1, "VELEC_00260: eventfd(2) failed: %d %s", e, strerror(e));
  }
}

zark_lwip_udp_proxy::~zark_lwip_udp_proxy() {
  {
    vlck_guard guard(m_sess_lock);
    while (!m_sesstbl.sessions().empty()) sess_destroy_locked(m_sesstbl.sessions().front().get());
  }
  vtc_logclose(m_log);
  m_log = nullptr;
  // Lines not yet flushed go with m_access_log.
}

void zark_lwip_udp_proxy::set_peer_server_manager(zark_lwip_peers *peers) {
  m_peers.store(peers, std::memory_order_release);
}

int zark_lwip_udp_proxy::session_count() {
  vlck_guard guard(m_sess_lock);
  return m_sesstbl.count();
}

// ---- stack thread -------------------------------------------------------------

void zark_lwip_udp_proxy::recv(zark_lwip *lwip, struct udp_pcb *pcb, struct pbuf *p,
                               const ip_addr_t *src, u16_t src_port, const ip_addr_t *dst,
                               u16_t dst_port) {
  zark_pbuf_ptr datagram(p);
  if (p == nullptr || lwip == nullptr) return;
  // Only IPv4 flows are served.
  if (src == nullptr || dst == nullptr || !IP_IS_V4(src) || !IP_IS_V4(dst)) return;
  uint32_t src_addr = ip4_addr_get_u32(ip_2_ip4(src));
  uint32_t dst_addr = ip4_addr_get_u32(ip_2_ip4(dst));
  if (m_refuse(dst_addr)) return;

  // A datagram reassembled from fragments comes in several buffers.
  const void *data = p->payload;
  if (p->next != nullptr) {
    m_gather.resize(p->tot_len);
    u16_t n = pbuf_copy_partial(p, m_gather.data(), p->tot_len, 0);
    // A chain shorter than it says it is: nothing whole to send.
    if (n != p->tot_len) return;
    data = m_gather.data();
  }

  // The send happens under the session lock: the back-end cannot destroy
  // the session (and close its socket) in between.
  vlck_guard guard(m_sess_lock);
  zark_lwip_udp_sess *sp = sess_lookup_locked(src_addr, src_port, lwip, pcb);
  if (sp == nullptr) return;
  (void)ZARK_HOST_sendto(lwip->log(), sp->fd.get(), data, p->tot_len, dst_addr, dst_port, &m_warn,
                         src_addr);
}

zark_lwip_udp_sess *zark_lwip_udp_proxy::sess_lookup(uint32_t src_addr, uint16_t src_port,
                                                     uint32_t dst_addr, uint16_t dst_port,
                                                     zark_lwip *lwip, struct udp_pcb *pcb) {
  (void)dst_port;  // endpoint-independent: the destination is not part of the key
  if (m_refuse(dst_addr)) return nullptr;
  vlck_guard guard(m_sess_lock);
  return sess_lookup_locked(src_addr, src_port, lwip, pcb);
}

zark_lwip_udp_sess *zark_lwip_udp_proxy::sess_lookup_locked(uint32_t src_addr, uint16_t src_port,
                                                            zark_lwip *lwip, struct udp_pcb *pcb) {
  uint32_t hash = zark_lwip_udp_proxy_hash(src_addr, src_port);
  time_t now = m_now();
  zark_lwip_udp_sess *found = m_sesstbl.find(src_addr, src_port, pcb, hash);
  if (found != nullptr) {
    assert_(found->lwip == lwip);
    found->last_activity = now;
    return found;
  }

  if (!m_sesstbl.may_add(src_addr)) {
    m_warn.log(m_log, 1, 177, src_addr, "VELEC_00177: Creating UDP session from %#x throttled.",
               hexaddr(src_addr));
    return nullptr;
  }

  auto owner = std::make_unique<zark_lwip_udp_sess>();
  zark_lwip_udp_sess *sp = owner.get();
  sp->src_addr = src_addr;
  sp->src_port = src_port;
  sp->pcb = pcb;
  sp->lwip = lwip;
  sp->hash = hash;
  sp->created = now;
  sp->last_activity = now;

  int fd = m_open_socket();
  if (fd < 0) {
    int e = errno;
    m_warn.log(m_log, 1, 54, src_addr, "VELEC_00054: socket(2) failed: %d %s", e, strerror(e));
    return nullptr;
  }
  sp->fd.reset(fd);

  m_sesstbl.insert(std::move(owner));
  sess_log(*sp);
  vtc_log(m_log, 2, "UDP session created %#x:%hu.", hexaddr(src_addr), (unsigned short)src_port);
  wake_backend();
  return sp;
}

void zark_lwip_udp_proxy::wake_backend() {
  if (!m_wake.valid()) return;
  uint64_t one = 1;
  // A full counter wakes the back-end all the same.
  (void)write(m_wake.get(), &one, sizeof(one));
}

void zark_lwip_udp_proxy::sess_log(const zark_lwip_udp_sess &sp) {
  // A session has no single destination: it reads 0.0.0.0:0.
  m_access_log.log_session(m_peers.load(std::memory_order_acquire), "UDP", sp.created, sp.src_addr,
                           sp.src_port, 0, 0);
}

// ---- back-end thread ----------------------------------------------------------

int zark_lwip_udp_proxy::collect(zark_lwip_pollset &set) {
  int watched = 0;
  if (m_wake.valid()) {
    set.watch(m_wake.get(), true, false);
    watched++;
  }
  vlck_guard guard(m_sess_lock);
  for (const auto &sp : m_sesstbl.sessions()) {
    set.watch(sp->fd.get(), true, false);
    watched++;
  }
  return watched;
}

void zark_lwip_udp_proxy::process(const zark_lwip_pollset &set) {
  if (m_wake.valid() && set.readable(m_wake.get())) {
    uint64_t count;
    (void)read(m_wake.get(), &count, sizeof(count));
  }
  time_t now = m_now();
  std::vector<zark_lwip_udp_sendto_req_ptr> replies;
  {
    vlck_guard guard(m_sess_lock);
    const auto &sessions = m_sesstbl.sessions();
    for (auto it = sessions.begin(); it != sessions.end();) {
      zark_lwip_udp_sess *sp = (it++)->get();
      if (zark_lwip_udp_sess_idle(*sp, now)) {
        sess_destroy_locked(sp);
        continue;
      }
      // A stream's datagrams are read several to a pass: one pass per
      // datagram cannot keep up with a fast sender, whose datagrams the
      // socket's buffer then drops.
      if (!set.readable(sp->fd.get())) continue;
      for (int i = 0; i < k_udp_reads_per_pass; i++)
        if (!read_one_locked(sp, now, replies)) break;
    }
  }
  // Stack work only now, with no session lock held: whoever holds the core
  // lock may be waiting for it. Posting may wait for room in the stack's
  // mailbox.
  if (zark_lwip_runs_here(zark_lwip_work::udp_replies, replies.size())) {
    if (!replies.empty()) {
      zark_lwip_core_lock core;
      {
        // The pass's datagrams leave the stack as one run.
        zark_lwip_output_batch output(replies.front()->netif);
        for (auto &req : replies) zark_lwip_udp_sendto_run(*req);
      }
      replies.clear();  // the buffers go back under the core lock
    }
  } else {
    for (auto &req : replies) ZARK_LWIP_udp_sendto_ptr(std::move(req));
  }
  m_warn.flush(m_log);
}

bool zark_lwip_udp_proxy::read_one_locked(zark_lwip_udp_sess *sp, time_t now,
                                          std::vector<zark_lwip_udp_sendto_req_ptr> &out) {
  struct sockaddr_storage from;
  socklen_t fromlen = sizeof(from);
  memset(&from, 0, sizeof(from));
  ssize_t n = recvfrom(sp->fd.get(), m_rxbuf.data(), m_rxbuf.size(), MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr *>(&from), &fromlen);
  if (n < 0) {
    int e = errno;
    // Readiness without a datagram (one dropped for a bad checksum) is no error.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return false;
    m_warn.log(m_log, 0, 179, sp->src_addr, "VELEC_00179: recvfrom(2) error: %d %s", e,
               strerror(e));
    return false;
  }
  if (n == 0) {
    m_warn.log(m_log, 1, 180, sp->src_addr, "VELEC_00180: recvfrom(2) returned 0");
    return true;
  }
  if (from.ss_family != AF_INET || fromlen < (socklen_t)sizeof(struct sockaddr_in)) {
    m_warn.log(m_log, 1, 181, sp->src_addr, "VELEC_00181: unexpected family.");
    return true;
  }
  const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&from);
  sp->last_activity = now;
  zark_lwip_udp_sendto_req_ptr req = ZARK_LWIP_udp_sendto_arg(
      sp, sin->sin_addr.s_addr, ntohs(sin->sin_port), m_rxbuf.data(), (size_t)n);
  if (req == nullptr) {
    m_warn.log(m_log, 1, 0, sp->src_addr,
               "VELEC_00306: pbuf_alloc() failed: datagram of %d bytes dropped", (int)n);
    return false;  // no buffer for the next one either
  }
  out.push_back(std::move(req));
  return true;
}

void zark_lwip_udp_proxy::sess_destroy_locked(zark_lwip_udp_sess *sp) {
  std::unique_ptr<zark_lwip_udp_sess> owned = m_sesstbl.remove(sp);
  vtc_log(m_log, 2, "UDP session destroyed %#x:%hu.", hexaddr(owned->src_addr),
          (unsigned short)owned->src_port);
  // The socket closes with the record; its result does not matter.
}

void zark_lwip_udp_proxy::log_stat() {
  int n;
  {
    vlck_guard guard(m_sess_lock);
    n = m_sesstbl.count();
  }
  vtc_log(m_log, 2, "stat: n_sess %d", n);
}

void zark_lwip_udp_proxy::drain_access_log(FILE *fp) { m_access_log.drain(fp); }

}  // namespace vel
