/*
 * zark_lwip_tcp_proxy: the session table, the accept callback, the
 * back-end's socket service and idle rules, and teardown (the per-session
 * state machine is in zark_lwip_tcp_proxy_sess.cc).
 * Threads: accept and sess_lookup on the stack thread; collect, process,
 * log_stat, drain_access_log and sess_release on the back-end thread;
 * the destructor on the glue's owner thread once the back-end has stopped.
 */
#include "zark_lwip_tcp_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "vas.h"
#include "vtc_log.h"
#include "vtcp.h"
#include "zark_dest_filter.h"
#include "zark_lwip.h"
#include "zark_lwip_peers.h"
#include "zark_lwip_place.h"
#include "zark_lwip_pollset.h"

namespace vel {

namespace {

constexpr uint32_t k_fnv_start = 0x2000023;
constexpr uint32_t k_fnv_prime = 16777619;

uint32_t fnv1(uint32_t h, const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    h *= k_fnv_prime;
    h ^= bytes[i];
  }
  return h;
}

uint32_t addr_of(const ip_addr_t *a) { return ip4_addr_get_u32(ip_2_ip4(a)); }

// Destroys a released session on the stack thread, after every write
// request and writable notice posted for it before.
void run_sess_free(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  std::unique_ptr<zark_lwip_tcp_sess> sp(static_cast<zark_lwip_tcp_sess *>(arg));
  vtc_log(sp->proxy->log(), 2, "TCP session %p closed (%#x:%hu -> %#x:%hu).", (void *)sp.get(),
          sp->src_addr, sp->src_port, sp->dst_addr, sp->dst_port);
  zark_lwip_tcp_sess_destroy(std::move(sp));
}

}  // namespace

uint32_t zark_lwip_tcp_proxy_hash(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr,
                                  uint16_t dst_port) {
  uint8_t key[12];
  memcpy(key, &src_addr, 4);
  key[4] = uint8_t(src_port);
  key[5] = uint8_t(src_port >> 8);
  memcpy(key + 6, &dst_addr, 4);
  key[10] = uint8_t(dst_port);
  key[11] = uint8_t(dst_port >> 8);
  return fnv1(k_fnv_start, key, sizeof key);
}

zark_lwip_tcp_proxy::zark_lwip_tcp_proxy(time_t release_after)
    : zark_lwip_tcp_proxy([](uint32_t addr) { return zark_dest_filter::shared().refused(addr); },
                          [] { return time(nullptr); }, nullptr, release_after) {}

zark_lwip_tcp_proxy::zark_lwip_tcp_proxy(refuse_fn refuse, clock_fn now,
                                         zark_throttle::clock_fn warn_clock, time_t release_after)
    : m_refuse(std::move(refuse)),
      m_now(std::move(now)),
      m_release_after(release_after),
      m_warn(std::move(warn_clock)) {
  m_log = vtc_logopen("tcp_proxy", nullptr);
  AN(m_log);
  sessinit(k_zark_tcp_buckets);
  assert_(!m_sesstbl.empty());
  m_wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Without it, a session whose reads were held back resumes at the next
  // pass (200 ms at most) instead of at once.
  if (!m_wake.valid())
    vtc_log(m_log, 1, "VELEC_00250: eventfd(2) failed: %d %s", errno, strerror(errno));
}

zark_lwip_tcp_proxy::~zark_lwip_tcp_proxy() {
  teardown_sessions();
  m_access_log.clear();
  vtc_logclose(m_log);
  m_log = nullptr;
}

void zark_lwip_tcp_proxy::sessinit(size_t elements) {
  assert_(elements > 0);
  size_t buckets = 1;
  while (buckets * 2 <= elements) buckets *= 2;
  vlck_guard guard(m_sess_lock);
  m_sesstbl.assign(buckets, {});
  assert_(m_sesstbl.size() == buckets);
  m_mask = uint32_t(buckets - 1);
}

void zark_lwip_tcp_proxy::set_peer_server_manager(zark_lwip_peers *peers) {
  m_peers.store(peers, std::memory_order_release);
}

err_t zark_lwip_tcp_proxy::accept(zark_lwip *lwip, struct tcp_pcb *newpcb, err_t err) {
  LWIP_ASSERT_CORE_LOCKED();
  if (lwip == nullptr) return ERR_ARG;
  if (err != ERR_OK || newpcb == nullptr || !IP_IS_V4(&newpcb->remote_ip) ||
      !IP_IS_V4(&newpcb->local_ip))
    return ERR_VAL;  // the stack aborts the connection: a reset to the client
  m_stack = lwip;
  zark_lwip_tcp_sess *sp =
      sess_lookup(addr_of(&newpcb->remote_ip), newpcb->remote_port, addr_of(&newpcb->local_ip),
                  newpcb->local_port, lwip, newpcb);
  if (sp == nullptr) return ERR_VAL;
  zark_lwip_tcp_pcb_attach(sp, newpcb);
  return ERR_OK;
}

zark_lwip_tcp_sess *zark_lwip_tcp_proxy::sess_lookup(uint32_t src_addr, uint16_t src_port,
                                                     uint32_t dst_addr, uint16_t dst_port,
                                                     zark_lwip *lwip, struct tcp_pcb *pcb) {
  // Refused destinations leave no trace: no session, no line.
  if (m_refuse(dst_addr)) return nullptr;
  uint32_t hash = zark_lwip_tcp_proxy_hash(src_addr, src_port, dst_addr, dst_port);
  vlck_guard guard(m_sess_lock);
  time_t now = m_now();
  for (zark_lwip_tcp_sess *sp : m_sesstbl[hash & m_mask]) {
    if (sp->src_addr == src_addr && sp->src_port == src_port && sp->dst_addr == dst_addr &&
        sp->dst_port == dst_port && sp->pcb == pcb) {
      assert_(sp->lwip == lwip);
      sp->last_activity = now;
      return sp;
    }
  }
  auto held = m_per_client.find(src_addr);
  if (held != m_per_client.end() && held->second >= k_zark_tcp_sessions_per_client) {
    m_warn.log(m_log, 1, 292, src_addr,
               "VELEC_00292: Creating TCP session from %#x refused: it holds %d sessions.",
               src_addr, held->second);
    return nullptr;
  }
  auto sp = std::make_unique<zark_lwip_tcp_sess>();
  sp->src_addr = src_addr;
  sp->src_port = src_port;
  sp->dst_addr = dst_addr;
  sp->dst_port = dst_port;
  sp->lwip = lwip;
  sp->proxy = this;
  sp->pcb = pcb;
  sp->hash = hash;
  sp->last_activity = now;

  sp->fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  odr_fd &fd = sp->fd;
  if (!fd.valid()) {
    int e = errno;
    m_warn.log(m_log, 1, 55, src_addr, "VELEC_00055: socket(2) failed: %d %s", e, strerror(e));
    return nullptr;
  }
  // A blocking socket would stall the back-end: no session without it.
  if (VTCP_nonblocking(fd.get()) != 0) {
    int e = errno;
    m_warn.log(m_log, 1, 298, src_addr, "VELEC_00298: ioctl(FIONBIO) failed: %d %s", e,
               strerror(e));
    return nullptr;
  }
  // Without it the session still works, only with the kernel's coalescing.
  if (VTCP_nodelay(fd.get()) != 0) {
    int e = errno;
    m_warn.log(m_log, 1, 299, src_addr, "VELEC_00299: setsockopt(TCP_NODELAY) failed: %d %s", e,
               strerror(e));
  }
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = dst_addr;
  sin.sin_port = htons(dst_port);
  if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 &&
      errno != EINPROGRESS && errno != EAGAIN) {
    int e = errno;
    m_warn.log(m_log, 1, 172, src_addr, "VELEC_00172: connect(2) to %#x:%hu failed: %d %s",
               dst_addr, dst_port, e, strerror(e));
    return nullptr;
  }

  m_stack = lwip;
  zark_lwip_tcp_sess *raw = sp.get();
  auto &bucket = m_sesstbl[hash & m_mask];
  bucket.insert(bucket.begin(), raw);
  raw->list_link = m_sessions.insert(m_sessions.end(), std::move(sp));
  m_per_client[src_addr]++;
  sess_log(src_addr, src_port, dst_addr, dst_port, now);
  vtc_log(m_log, 2, "TCP session %p created (%#x:%hu -> %#x:%hu).", (void *)raw, src_addr, src_port,
          dst_addr, dst_port);
  m_n_sess++;
  // The back-end learns of the new socket at once, not at its next pass.
  wake_backend();
  return raw;
}

void zark_lwip_tcp_proxy::sess_log(uint32_t src_addr, uint16_t src_port, uint32_t dst_addr,
                                   uint16_t dst_port, time_t t) {
  zark_lwip_peers *peer_server_manager = m_peers.load(std::memory_order_acquire);
  AN(peer_server_manager);
  m_access_log.log_session(peer_server_manager, "TCP", t, src_addr, src_port, dst_addr, dst_port);
}

int zark_lwip_tcp_proxy::collect(zark_lwip_pollset &set) {
  int added = 0;
  if (m_wake.valid()) {
    set.watch(m_wake.get(), true, false);
    added++;
  }
  vlck_guard guard(m_sess_lock);
  for (const auto &sp : m_sessions) {
    uint8_t f = sp->flags.load();
    if (f & SESS_DETACHED) continue;
    // An expired session is not read any more; watching it would only spin.
    bool read = (f & (SESS_SOCK_ERROR | SESS_SOCK_EOF | SESS_EXPIRED)) == 0 && sp->watch_for_read();
    // Client data waits for room in the socket, also after the remote's EOF.
    bool write = (f & SESS_SOCK_ERROR) == 0 && sp->rx_pending.load();
    set.watch(sp->fd.get(), read, write);
    added += int(read) + int(write);
  }
  return added;
}

void zark_lwip_tcp_proxy::process(const zark_lwip_pollset &set) {
  if (m_wake.valid() && set.readable(m_wake.get())) {
    uint64_t count;
    (void)read(m_wake.get(), &count, sizeof count);
  }
  time_t now = m_now();
  std::vector<zark_lwip_tcp_write_req_ptr> writes;
  std::vector<zark_lwip_tcp_sess *> writable;
  std::vector<zark_lwip_tcp_sess *> release;
  // A read filled the buffer (more data is on its way), or earlier data of
  // the session has not all been taken by the stack yet: a write posted
  // then must not be overtaken by one run here.
  bool bulk = false;
  static thread_local uint8_t buf[k_zark_tcp_read_size];
  {
    vlck_guard guard(m_sess_lock);
    for (const auto &owned : m_sessions) {
      zark_lwip_tcp_sess *sp = owned.get();
      uint8_t f = sp->flags.load();
      if ((f & SESS_DETACHED) && sp->last_activity + m_release_after < now) {
        release.push_back(sp);
        continue;
      }
      if (sp->last_activity + k_zark_tcp_expire_after < now) {
        sp->set(SESS_EXPIRED);
        continue;
      }
      // While the stack has no room for remote data, the socket is not
      // read and the data waits in the host's socket buffer.
      bool may_read =
          (f & (SESS_SOCK_ERROR | SESS_SOCK_EOF | SESS_DETACHED)) == 0 && !sp->read_gated();
      if (may_read && set.readable(sp->fd.get())) {
        ssize_t n = read(sp->fd.get(), buf, sizeof buf);
        if (n < 0) {
          int e = errno;
          // A readiness that went away again is no failure.
          if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
          vtc_log(m_log, 1, "VELEC_00025: read(2) failed: %d %s", e, strerror(e));
          sp->set(SESS_SOCK_ERROR);
          vtc_log(m_log, 0, "VELEC_00178: read(2) error: %d %s", e, strerror(e));
          continue;
        }
        if (n == 0) {
          sp->set(SESS_SOCK_EOF);
          continue;
        }
        sp->last_activity = now;
        if (size_t(n) == sizeof buf || sp->tx_pending.load() != 0) bulk = true;
        zark_lwip_tcp_write_req_ptr req = ZARK_LWIP_tcp_write_arg(sp, buf, size_t(n));
        if (req == nullptr) continue;
        writes.push_back(std::move(req));
      }
      if (set.writable(sp->fd.get())) writable.push_back(sp);
    }
  }
  // Stack work only now: whoever holds the core lock may itself be waiting
  // for the session lock.
  // A bulk transfer's data goes to the stack thread, so that reading the
  // next pass and the stack's work on this one overlap.
  bool direct = zark_lwip_runs_here(zark_lwip_work::tcp_writes, writes.size(), bulk);
  if (!direct)
    for (auto &req : writes) ZARK_LWIP_tcp_write_arg_ptr(std::move(req));
  if ((direct && !writes.empty()) || !writable.empty()) {
    // Direct path: the back-end holds the core lock (and no other lock)
    // while the stack takes the remote's data and sends it on to the
    // client, and while client data goes to sockets that have room again;
    // the stack thread is not woken for it. Releases stay posted, after
    // this work.
    zark_lwip_core_lock core;
    if (direct)
      for (auto &req : writes) ZARK_LWIP_tcp_write_now(std::move(req));
    for (zark_lwip_tcp_sess *sp : writable) ZARK_LWIP_tcp_writable_now(sp);
  }
  for (zark_lwip_tcp_sess *sp : release) sess_release(sp);
  m_warn.flush(m_log);
}

void zark_lwip_tcp_proxy::sess_release(zark_lwip_tcp_sess *sp) {
  uint8_t old = sp->flags.fetch_or(SESS_RELEASING);
  if (old & SESS_RELEASING) return;
  std::unique_ptr<zark_lwip_tcp_sess> owned;
  {
    vlck_guard guard(m_sess_lock);
    owned = sess_free_unlink_locked(sp);
  }
  zark_lwip *lwip = owned->lwip;
  lwip->post(run_sess_free, owned.release());
}

std::unique_ptr<zark_lwip_tcp_sess> zark_lwip_tcp_proxy::sess_free_unlink_locked(
    zark_lwip_tcp_sess *sp) {
  assert_(sp->magic == ZARK_LWIP_TCP_PROXY_SESS_MAGIC);
  m_n_sess--;
  auto held = m_per_client.find(sp->src_addr);
  if (held != m_per_client.end() && --held->second <= 0) m_per_client.erase(held);
  std::unique_ptr<zark_lwip_tcp_sess> owned = std::move(*sp->list_link);
  m_sessions.erase(sp->list_link);
  auto &bucket = m_sesstbl[sp->hash & m_mask];
  bucket.erase(std::remove(bucket.begin(), bucket.end(), sp), bucket.end());
  return owned;
}

void zark_lwip_tcp_proxy::defer_forward(zark_lwip_tcp_sess *sp) {
  LWIP_ASSERT_CORE_LOCKED();
  if (sp->forward_deferred) return;
  sp->forward_deferred = true;
  m_deferred.push_back(sp);
}

void zark_lwip_tcp_proxy::input_batch_done() {
  LWIP_ASSERT_CORE_LOCKED();
  // A session detached during the batch has no data left; no session is
  // freed inside a batch, so every pointer here is live.
  for (zark_lwip_tcp_sess *sp : m_deferred) {
    sp->forward_deferred = false;
    (void)zark_lwip_tcp_pcb_forward(sp);
  }
  m_deferred.clear();
}

void zark_lwip_tcp_proxy::wake_backend() {
  if (!m_wake.valid()) return;
  uint64_t one = 1;
  // A full counter already wakes the back-end.
  (void)write(m_wake.get(), &one, sizeof one);
}

void zark_lwip_tcp_proxy::log_stat() {
  int n;
  {
    vlck_guard guard(m_sess_lock);
    n = m_n_sess;
  }
  vtc_log(m_log, 2, "stat: n_sess %d", n);
}

void zark_lwip_tcp_proxy::drain_access_log(FILE *fp) { m_access_log.drain(fp); }

int zark_lwip_tcp_proxy::session_count() {
  vlck_guard guard(m_sess_lock);
  return m_n_sess;
}

zark_lwip_tcp_sess *zark_lwip_tcp_proxy::sess_find(uint32_t src_addr, uint16_t src_port,
                                                   uint32_t dst_addr, uint16_t dst_port) {
  uint32_t hash = zark_lwip_tcp_proxy_hash(src_addr, src_port, dst_addr, dst_port);
  vlck_guard guard(m_sess_lock);
  for (zark_lwip_tcp_sess *sp : m_sesstbl[hash & m_mask]) {
    if (sp->src_addr == src_addr && sp->src_port == src_port && sp->dst_addr == dst_addr &&
        sp->dst_port == dst_port)
      return sp;
  }
  return nullptr;
}

void zark_lwip_tcp_proxy::teardown_sessions() {
  std::list<std::unique_ptr<zark_lwip_tcp_sess>> sessions;
  {
    vlck_guard guard(m_sess_lock);
    sessions.swap(m_sessions);
    for (auto &bucket : m_sesstbl) bucket.clear();
    m_n_sess = 0;
    m_per_client.clear();
  }
  zark_lwip *lwip = m_stack.load();
  // Every session records the stack it came from.
  assert_(lwip != nullptr || sessions.empty());
  if (lwip == nullptr) return;
  // Live connections still point at their sessions, and queued buffers
  // may be freed only on the stack thread. The stack runs posted work in
  // order, so this also waits out every release posted before.
  lwip->must_run_on_stack_thread(
      [&sessions] {
        while (!sessions.empty()) {
          zark_lwip_tcp_sess_destroy(std::move(sessions.front()));
          sessions.pop_front();
        }
      },
      "freeing the TCP sessions", m_log);
}

}  // namespace vel
