/*
 * zark_lwip_tcp_proxy_sess: the state machine of one relayed TCP connection
 * (stages and back-pressure rules in the header).
 * Threads: everything named zark_lwip_tcp_pcb_* and the posted callbacks
 * run on the stack thread with the core lock held; ZARK_LWIP_tcp_* run on
 * the back-end thread and post their stack work, except the *_now ones,
 * which run it there under the core lock; ZARK_HOST_writev runs with the
 * core lock held.
 */
#include "zark_lwip_tcp_proxy_sess.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>

#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "vas.h"
#include "vtc_log.h"
#include "zark_lwip.h"
#include "zark_lwip_netif.h"
#include "zark_lwip_tcp_proxy.h"

namespace vel {

namespace {

// Client buffers gathered into one socket write: a 32 KiB window holds
// about 34 full segments. The count of bytes stays below 64 KiB, which is
// what the stack's calls take.
constexpr int k_forward_iov_max = 64;
constexpr size_t k_forward_bytes_max = 0xffff;

// Drops n bytes (at most the head buffer's length) from the front of a
// queue; a head buffer that becomes empty is freed.
void drop_front(zark_pbuf_ptr &queue, u16_t n) {
  struct pbuf *q = queue.release();
  if (n == 0 && q != nullptr && q->len == 0) {
    struct pbuf *rest = q->next;
    q->next = nullptr;
    zark_pbuf_ptr empty(q);
    queue.reset(rest);
    return;
  }
  queue.reset(pbuf_free_header(q, n));
}

// Bytes in a chain, counted buffer by buffer (tot_len has 16 bits).
size_t chain_bytes(const struct pbuf *q) {
  size_t n = 0;
  for (; q != nullptr; q = q->next) n += q->len;
  return n;
}

void append(zark_pbuf_ptr &queue, zark_pbuf_ptr p) {
  if (!queue) {
    queue = std::move(p);
  } else {
    pbuf_cat(queue.get(), p.release());
  }
}

// Client data that will never reach the socket: the window still opens by
// it, so a later close is an orderly FIN rather than a reset.
void drop_receive(zark_lwip_tcp_sess *sp) {
  size_t n = chain_bytes(sp->pbuf_receive.get());
  sp->pbuf_receive.reset();
  sp->rx_pending = false;
  if (!sp->has(SESS_DETACHED)) {
    while (n > 0) {
      u16_t piece = n > 0xffff ? 0xffff : u16_t(n);
      tcp_recved(sp->pcb, piece);
      n -= piece;
    }
  }
}

void drop_send(zark_lwip_tcp_sess *sp) {
  size_t n = chain_bytes(sp->pbuf_send.get());
  sp->pbuf_send.reset();
  sp->tx_pending.fetch_sub(uint32_t(n));
}

// Removes the proxy's callbacks from sp's stack connection and detaches
// the session from it; returns the connection, for the caller to close or
// abort.
struct tcp_pcb *unhook(zark_lwip_tcp_sess *sp) {
  struct tcp_pcb *pcb = sp->pcb;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  zark_lwip_tcp_pcb_detach(sp);
  return pcb;
}

// Close from inside a callback: ERR_ABRT when the connection had to be
// aborted (the stack must not touch it again), else ERR_OK.
err_t close_from_callback(zark_lwip_tcp_sess *sp) {
  struct tcp_pcb *pcb = unhook(sp);
  if (tcp_close(pcb) != ERR_OK) {
    // No memory for the FIN, and no callback left to retry from.
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  return ERR_OK;
}

void run_write_req(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip_tcp_write_req_ptr req(static_cast<zark_lwip_tcp_write_req *>(arg));
  zark_lwip_tcp_sess *sp = req->sp;
  if (sp->has(SESS_DETACHED)) {
    // Detached after the read: nobody to deliver to.
    sp->tx_pending.fetch_sub(req->p->len);
    return;
  }
  append(sp->pbuf_send, std::move(req->p));
  // The segments of this data leave the stack as one run.
  zark_lwip_output_batch output(sp->lwip->netif());
  zark_lwip_tcp_pcb_output(sp);
}

// The remote learns at once that the client's connection ended, as it would
// with no exit node in between: a server that serves one connection at a
// time, or counts a client's connections, must not wait for the release.
// Only the sending side is shut (a FIN); the descriptor stays the session's
// until the release, so the back-end never meets its number reused.
void shut_remote(zark_lwip_tcp_sess *sp) {
  if (!sp->fd.valid() || shutdown(sp->fd.get(), SHUT_WR) == 0) return;
  int e = errno;
  // A connect that failed has nothing to shut.
  if (e == ENOTCONN) return;
  vtc_log(sp->proxy->log(), 1, "VELEC_00360: shutdown(2) failed: %d %s (sp %p)", e, strerror(e),
          (void *)sp);
}

void run_writable(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  auto *sp = static_cast<zark_lwip_tcp_sess *>(arg);
  sp->clear(SESS_WRITABLE_POSTED);
  if (sp->has(SESS_DETACHED)) return;
  (void)zark_lwip_tcp_pcb_forward(sp);
}

}  // namespace

ssize_t ZARK_HOST_writev(struct vtc_handle *vl, int fd, const struct iovec *iov, int iovcnt) {
  assert_(iovcnt > 0);
  ssize_t n = writev(fd, iov, iovcnt);
  if (n >= 0) return n;
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return -2;
  vtc_log(vl, 0, "VELEC_00049: write() failed: %d %s", e, strerror(e));
  return -1;
}

void zark_lwip_tcp_pcb_attach(zark_lwip_tcp_sess *sp, struct tcp_pcb *pcb) {
  LWIP_ASSERT_CORE_LOCKED();
  // The lowest priority: the first the stack reclaims when short of memory.
  tcp_setprio(pcb, 1);
  tcp_arg(pcb, sp);
  tcp_recv(pcb, zark_lwip_tcp_pcb_recv);
  tcp_err(pcb, zark_lwip_tcp_pcb_err);
  // Interval 0: every slow-timer tick (500 ms).
  tcp_poll(pcb, zark_lwip_tcp_pcb_poll, 0);
  tcp_sent(pcb, zark_lwip_tcp_pcb_sent);
  tcp_nagle_disable(pcb);
}

err_t zark_lwip_tcp_pcb_recv(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err) {
  LWIP_ASSERT_CORE_LOCKED();
  auto *sp = static_cast<zark_lwip_tcp_sess *>(arg);
  assert_(sp != NULL);
  zark_pbuf_ptr data(p);
  if (data && err != ERR_OK) {
    // The data is consumed here; an error return would make the stack keep
    // (and later free) the buffer we just freed.
    return ERR_OK;
  }
  if (!data) {
    // The client's FIN. Data put off to the end of the batch goes first.
    sp->rx_state = RX_FIN;
    if (sp->pbuf_receive != nullptr) (void)zark_lwip_tcp_pcb_forward(sp);
    // Data the socket has no room for yet: the close follows from the sent
    // or poll callback once both queues are empty.
    if (sp->pbuf_receive != nullptr) return ERR_OK;
    return close_from_callback(sp);
  }
  if (sp->has(SESS_SOCK_ERROR)) {
    tcp_recved(pcb, p->tot_len);
    data.reset();
    return close_from_callback(sp);
  }
  if (sp->rx_state == RX_NONE) sp->rx_state = RX_DATA;
  // Earlier data still waits: for room in the socket (the back-end watches
  // it and sends a writable notice), or for the end of this input batch.
  bool waiting = sp->pbuf_receive != nullptr;
  append(sp->pbuf_receive, std::move(data));
  if (waiting) return ERR_OK;
  // Within a batch of input packets, the segments that follow this one are
  // gathered into the same socket write.
  if (zark_lwip::in_input_batch()) {
    sp->proxy->defer_forward(sp);
    return ERR_OK;
  }
  (void)zark_lwip_tcp_pcb_forward(sp);
  return ERR_OK;
}

int zark_lwip_tcp_pcb_forward(zark_lwip_tcp_sess *sp) {
  LWIP_ASSERT_CORE_LOCKED();
  int rv = 0;
  while (sp->pbuf_receive != nullptr) {
    struct pbuf *head = sp->pbuf_receive.get();
    if (head->len == 0) {
      drop_front(sp->pbuf_receive, 0);
      continue;
    }
    // Every queued buffer in one write, straight from the stack's buffers.
    struct iovec iov[k_forward_iov_max];
    int iovcnt = 0;
    size_t total = 0;
    for (struct pbuf *q = head; q != nullptr && iovcnt < k_forward_iov_max; q = q->next) {
      if (total + q->len > k_forward_bytes_max) break;
      if (q->len == 0) continue;
      iov[iovcnt++] = {q->payload, q->len};
      total += q->len;
    }
    // The proxy's own log: it outlives every connection callback, also at teardown.
    ssize_t n = ZARK_HOST_writev(sp->proxy->log(), sp->fd.get(), iov, iovcnt);
    if (n == -2 || n == 0) break;  // the socket has no room: wait for a writable notice
    if (n < 0) {
      drop_receive(sp);
      sp->set(SESS_SOCK_ERROR);
      rv = -1;
      break;
    }
    // The client's window opens by what the socket took.
    tcp_recved(sp->pcb, u16_t(n));
    drop_front(sp->pbuf_receive, u16_t(n));
    if (size_t(n) < total) break;  // the socket is full
  }
  // Data left for a full socket: the back-end must start watching it for
  // room now, not at its next pass.
  bool left = sp->pbuf_receive != nullptr;
  if (left && !sp->rx_pending.exchange(true)) sp->proxy->wake_backend();
  if (!left) sp->rx_pending = false;
  return rv;
}

void zark_lwip_tcp_pcb_output(zark_lwip_tcp_sess *sp) {
  LWIP_ASSERT_CORE_LOCKED();
  uint32_t taken = 0;
  while (sp->pbuf_send != nullptr) {
    if (sp->has(SESS_DETACHED | SESS_WRITE_FAILED)) break;
    struct pbuf *head = sp->pbuf_send.get();
    if (head->len == 0) {
      drop_front(sp->pbuf_send, 0);
      continue;
    }
    // As much of the head buffer as the send buffer has room for.
    u16_t room = tcp_sndbuf(sp->pcb);
    u16_t len = head->len < room ? head->len : room;
    err_t e =
        len == 0 ? err_t(ERR_MEM) : tcp_write(sp->pcb, head->payload, len, TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      // Send buffer or segment queue full: the acknowledgements that free
      // room call us again through the sent callback.
      sp->stack_flags.fetch_or(SESS_SEND_BLOCKED);
      break;
    }
    if (e != ERR_OK) {
      sp->set(SESS_WRITE_FAILED);
      vtc_log(sp->proxy->log(), 0, "VELEC_00050: tcp_write() failed: %d (sp %p)", (int)e,
              (void *)sp);
      break;
    }
    sp->stack_flags.fetch_and(uint8_t(~SESS_SEND_BLOCKED));
    taken += len;
    drop_front(sp->pbuf_send, len);
  }
  if (taken > 0) {
    sp->tx_pending.fetch_sub(taken);
    // Transmit now: otherwise the bytes wait for the client's next segment
    // or a stack timer, up to half a second per reply.
    (void)tcp_output(sp->pcb);
  }
  // A back-end that stopped reading this socket for want of room reads again.
  if (sp->unpark_reader()) sp->proxy->wake_backend();
}

err_t zark_lwip_tcp_pcb_sent(void *arg, struct tcp_pcb *pcb, u16_t len) {
  LWIP_ASSERT_CORE_LOCKED();
  auto *sp = static_cast<zark_lwip_tcp_sess *>(arg);
  if (sp == nullptr) return ERR_OK;
  if (sp->pbuf_send != nullptr || sp->pbuf_receive != nullptr) {
    zark_lwip_tcp_pcb_output(sp);
    (void)zark_lwip_tcp_pcb_forward(sp);
  } else if (sp->rx_state == RX_FIN) {
    return close_from_callback(sp);
  }
  return ERR_OK;
}

err_t zark_lwip_tcp_pcb_poll(void *arg, struct tcp_pcb *pcb) {
  LWIP_ASSERT_CORE_LOCKED();
  auto *sp = static_cast<zark_lwip_tcp_sess *>(arg);
  if (sp == nullptr) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  if (sp->pbuf_send != nullptr || sp->pbuf_receive != nullptr) {
    zark_lwip_tcp_pcb_output(sp);
    if (sp->has(SESS_WRITE_FAILED)) drop_send(sp);
    (void)zark_lwip_tcp_pcb_forward(sp);
  }
  if (sp->pbuf_send != nullptr || sp->pbuf_receive != nullptr) return ERR_OK;
  if (sp->has(SESS_SOCK_EOF) && !sp->has(SESS_HALF_CLOSED)) {
    // The remote is done: FIN to the client, whose own data may still come.
    err_t e = tcp_shutdown(pcb, 0, 1);
    if (e != ERR_OK) vtc_log(sp->proxy->log(), 1, "VELEC_00051: tcp_shutdown() failed: %d", (int)e);
    sp->set(SESS_HALF_CLOSED);
  }
  if (sp->has(SESS_SOCK_ERROR | SESS_EXPIRED | SESS_WRITE_FAILED) || sp->rx_state == RX_FIN)
    return close_from_callback(sp);
  return ERR_OK;
}

void zark_lwip_tcp_pcb_err(void *arg, err_t err) {
  LWIP_ASSERT_CORE_LOCKED();
  // The stack has freed the connection already (reset by the client, or
  // aborted).
  auto *sp = static_cast<zark_lwip_tcp_sess *>(arg);
  if (sp != nullptr) zark_lwip_tcp_pcb_detach(sp);
}

void zark_lwip_tcp_pcb_close(zark_lwip_tcp_sess *sp) {
  LWIP_ASSERT_CORE_LOCKED();
  (void)close_from_callback(sp);
}

void zark_lwip_tcp_pcb_detach(zark_lwip_tcp_sess *sp) {
  LWIP_ASSERT_CORE_LOCKED();
  // The stack connection may be gone: no window update for dropped data.
  sp->set(SESS_DETACHED);
  sp->pbuf_receive.reset();
  sp->rx_pending = false;
  drop_send(sp);
  shut_remote(sp);
}

void zark_lwip_tcp_sess_destroy(std::unique_ptr<zark_lwip_tcp_sess> sp) {
  LWIP_ASSERT_CORE_LOCKED();
  assert_(sp->magic == ZARK_LWIP_TCP_PROXY_SESS_MAGIC);
  if (!sp->has(SESS_DETACHED)) {
    // Live connections still point at their sessions: the relay is gone,
    // and the client learns it at once.
    tcp_abort(unhook(sp.get()));
  }
  sp->magic = 0;
  // The queues and the socket go with the record.
}

zark_lwip_tcp_write_req_ptr ZARK_LWIP_tcp_write_arg(zark_lwip_tcp_sess *sp, const void *buf,
                                                    size_t len) {
  if (sp->has(SESS_DETACHED)) return nullptr;
  auto arg = std::make_unique<zark_lwip_tcp_write_req>();
  arg->lwip = sp->lwip;
  arg->sp = sp;
  arg->p.reset(pbuf_alloc(PBUF_RAW, u16_t(len), PBUF_RAM));
  if (arg->p == nullptr) {
    // The stack's memory is used up. The bytes are already read from the
    // socket, so the stream would have a hole: the session ends as after a
    // socket error.
    vtc_log(sp->proxy->log(), 0, "VELEC_00308: pbuf_alloc() failed: %zu bytes dropped (sp %p)", len,
            (void *)sp);
    sp->set(SESS_SOCK_ERROR);
    return nullptr;
  }
  memcpy(arg->p->payload, buf, len);
  sp->tx_pending.fetch_add(uint32_t(len));
  return arg;
}

void ZARK_LWIP_tcp_write_arg_ptr(zark_lwip_tcp_write_req_ptr req) {
  zark_lwip *lwip = req->lwip;
  lwip->post(run_write_req, req.release());
}

void ZARK_LWIP_tcp_write_now(zark_lwip_tcp_write_req_ptr req) {
  // Direct path: the back-end holds the core lock (no session lock).
  run_write_req(req.release());
}

void ZARK_LWIP_tcp_writable_now(zark_lwip_tcp_sess *sp) {
  // Direct path: the back-end holds the core lock (no session lock).
  LWIP_ASSERT_CORE_LOCKED();
  if (sp->has(SESS_DETACHED)) return;
  (void)zark_lwip_tcp_pcb_forward(sp);
}

void ZARK_LWIP_tcp_writable(zark_lwip_tcp_sess *sp) {
  if (sp->has(SESS_DETACHED)) return;
  uint8_t old = sp->flags.fetch_or(SESS_WRITABLE_POSTED);
  if (old & SESS_WRITABLE_POSTED) return;
  sp->lwip->post(run_writable, sp);
}

}  // namespace vel
