/*
 * zark_lwip_tcp_proxy_sess: one relayed TCP connection of the exit node,
 * the stack connection (PCB) of a client's device paired with a host
 * socket to the real destination, and its state machine.
 *
 * Stages (flags below; every bit only ever goes from clear to set, except
 * SESS_WRITABLE_POSTED and SESS_SEND_BLOCKED):
 *   open         accepted; bytes flow both ways.
 *   remote EOF   the socket read 0 (SESS_SOCK_EOF): once both queues are
 *                empty the poll half-closes the stack connection (FIN to the
 *                client, SESS_HALF_CLOSED); the client may still send.
 *   closing      the client's FIN with no client data pending (remote data
 *                still queued is dropped); or, with both queues empty, the
 *                client's FIN, SESS_SOCK_ERROR, SESS_EXPIRED or
 *                SESS_WRITE_FAILED seen by the sent or poll callback; or
 *                client data arriving after SESS_SOCK_ERROR.
 *                -> close: callbacks removed, FIN sent, detached.
 *   detached     SESS_DETACHED: the proxy closed the stack connection, or
 *                the stack reset/aborted it (error callback). The session no
 *                longer refers to the PCB; both queues are empty; the socket's
 *                sending side is shut (FIN to the remote) and the socket
 *                stays open, unwatched, until the release.
 *   releasing    SESS_RELEASING: the back-end unlinked it (detached and no
 *                socket read for 60 s); the record is freed on the stack
 *                thread after every work record posted before.
 *
 * Back-pressure: client data (pbuf_receive) is written to the socket only as
 * fast as the socket takes it, and the client's window opens only by what was
 * written; remote data is read from the socket only while the bytes read
 * but not yet taken by the stack's send buffer stay below one send buffer
 * and the stack did not refuse the last write (SESS_SEND_BLOCKED).
 *
 * Threads: the stack callbacks, forward, output, close and detach run on the
 * stack thread with the core lock held; the queues belong to it. The
 * back-end thread makes write requests and runs them (as writable notices)
 * itself under the core lock, or posts them; it starts releases. Every
 * thread that runs stack work holds the core lock, so "stack thread" below
 * means any of them. Flags are changed with atomic
 * read-modify-writes by both threads.
 */
#ifndef ZARK_LWIP_TCP_PROXY_SESS_H
#define ZARK_LWIP_TCP_PROXY_SESS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <list>
#include <memory>

#include "lwip/err.h"
#include "odr_fd.h"
#include "zark_lwip_pbuf.h"

struct iovec;
struct pbuf;
struct tcp_pcb;
struct vtc_handle;

namespace vel {

class zark_lwip;
class zark_lwip_tcp_proxy;

constexpr uint32_t ZARK_LWIP_TCP_PROXY_SESS_MAGIC = 0xb31d8ea8;

// Session flags.
constexpr uint8_t SESS_SOCK_ERROR = 0x01;       // a socket read or write failed
constexpr uint8_t SESS_SOCK_EOF = 0x02;         // the socket read 0
constexpr uint8_t SESS_EXPIRED = 0x04;          // no socket read for 600 s
constexpr uint8_t SESS_HALF_CLOSED = 0x08;      // FIN sent to the client
constexpr uint8_t SESS_WRITE_FAILED = 0x10;     // the stack refused a write (not for room)
constexpr uint8_t SESS_WRITABLE_POSTED = 0x20;  // a writable notice is on its way
constexpr uint8_t SESS_DETACHED = 0x40;         // no stack connection any more
constexpr uint8_t SESS_RELEASING = 0x80;        // unlinked; freed on the stack thread
// Stack flags.
constexpr uint8_t SESS_SEND_BLOCKED = 0x01;  // the stack's send buffer was full

// Receive state: what the client has sent.
constexpr uint32_t RX_NONE = 0;
constexpr uint32_t RX_FIN = 1;
constexpr uint32_t RX_DATA = 2;

// Remote bytes read but not yet taken by the stack, above which the socket
// is not read: one stack send buffer.
constexpr uint32_t k_zark_tcp_tx_pending_max = 32768;

struct zark_lwip_tcp_sess {
  uint32_t magic = ZARK_LWIP_TCP_PROXY_SESS_MAGIC;
  std::atomic<uint8_t> flags{0};
  std::atomic<uint8_t> stack_flags{0};
  // Key; never changes. Addresses in network byte order, ports host order.
  uint32_t src_addr = 0;
  uint16_t src_port = 0;
  uint32_t dst_addr = 0;
  uint16_t dst_port = 0;
  odr_fd fd;  // the host socket; closed with the record
  zark_lwip *lwip = nullptr;
  zark_lwip_tcp_proxy *proxy = nullptr;
  struct tcp_pcb *pcb = nullptr;  // meaningless once SESS_DETACHED is set

  // Stack thread only.
  uint32_t rx_state = RX_NONE;
  bool forward_deferred = false;  // on the proxy's list for the end of the input batch
  zark_pbuf_ptr pbuf_receive;     // client data not yet written to the socket
  zark_pbuf_ptr pbuf_send;        // remote data not yet taken by the stack

  // What the back-end may know of the queues without touching them.
  std::atomic<bool> rx_pending{false};  // pbuf_receive is not empty
  std::atomic<uint32_t> tx_pending{0};  // remote bytes read, not yet taken by the stack
  // Set by the back-end when it stops watching the socket because the stack
  // has no room (read_gated); whoever opens the gate then wakes it.
  std::atomic<bool> read_parked{false};

  // Guarded by the proxy's session lock.
  time_t last_activity = 0;  // creation, then every successful socket read
  uint32_t hash = 0;
  std::list<std::unique_ptr<zark_lwip_tcp_sess>>::iterator list_link;  // in the session list

  bool has(uint8_t bits) const { return (flags.load() & bits) != 0; }
  void set(uint8_t bits) { flags.fetch_or(bits); }
  void clear(uint8_t bits) { flags.fetch_and(uint8_t(~bits)); }
  bool send_blocked() const { return (stack_flags.load() & SESS_SEND_BLOCKED) != 0; }
  // Whether the back-end holds off reading the socket: the stack's send
  // buffer is full, or a send buffer's worth of remote data is on its way.
  bool read_gated() const {
    return send_blocked() || tx_pending.load() >= k_zark_tcp_tx_pending_max;
  }
  // Back-end: whether to read the socket now. When the stack has no room,
  // the reader is marked parked first and the gate looked at again, so a
  // gate opened meanwhile is seen either here or by unpark_reader().
  bool watch_for_read() {
    if (!read_gated()) return true;
    read_parked = true;
    if (read_gated()) return false;
    read_parked = false;
    return true;
  }
  // Stack thread, after the stack took remote data: true (once) when the
  // back-end parked this reader and must be woken because the gate is open.
  bool unpark_reader() { return !read_gated() && read_parked.exchange(false); }
};

// A copy of remote data on its way to the stack thread.
struct zark_lwip_tcp_write_req {
  zark_lwip *lwip = nullptr;
  zark_lwip_tcp_sess *sp = nullptr;
  zark_pbuf_ptr p;  // one contiguous buffer
};
using zark_lwip_tcp_write_req_ptr = std::unique_ptr<zark_lwip_tcp_write_req>;

// Host socket write: one writev(2) of the buffers of iov (iovcnt > 0).
// Returns the count written, -2 when the socket would block, -1 after
// logging VELEC_00049.
ssize_t ZARK_HOST_writev(struct vtc_handle *vl, int fd, const struct iovec *iov, int iovcnt);

// ---- stack thread ------------------------------------------------------------
err_t zark_lwip_tcp_pcb_recv(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err);
err_t zark_lwip_tcp_pcb_sent(void *arg, struct tcp_pcb *pcb, u16_t len);
err_t zark_lwip_tcp_pcb_poll(void *arg, struct tcp_pcb *pcb);
void zark_lwip_tcp_pcb_err(void *arg, err_t err);
// Writes pbuf_receive to the socket while it takes data. 0, or -1 after a
// socket error (pbuf_receive dropped, SESS_SOCK_ERROR).
int zark_lwip_tcp_pcb_forward(zark_lwip_tcp_sess *sp);
// Moves pbuf_send into the stack's send buffer while it has room, then
// transmits.
void zark_lwip_tcp_pcb_output(zark_lwip_tcp_sess *sp);
// Removes the callbacks, detaches and closes the stack connection (FIN).
void zark_lwip_tcp_pcb_close(zark_lwip_tcp_sess *sp);
// Frees both queues and forgets the stack connection.
void zark_lwip_tcp_pcb_detach(zark_lwip_tcp_sess *sp);
// The one place a session record is destroyed, its queues and socket with
// it. A session still on its stack connection is cut from it first, and
// the client's connection is reset.
void zark_lwip_tcp_sess_destroy(std::unique_ptr<zark_lwip_tcp_sess> sp);
// Installs the proxy's callbacks on a newly accepted connection.
void zark_lwip_tcp_pcb_attach(zark_lwip_tcp_sess *sp, struct tcp_pcb *pcb);

// ---- back-end thread ---------------------------------------------------------
// A write request holding a copy of buf, or null when the session is
// detached (the bytes are discarded) or the stack has no buffer left (the
// session is then marked SESS_SOCK_ERROR). Counts the bytes as pending.
zark_lwip_tcp_write_req_ptr ZARK_LWIP_tcp_write_arg(zark_lwip_tcp_sess *sp, const void *buf,
                                                    size_t len);
// Posts a write request to the stack thread (which appends it to pbuf_send
// and outputs). Must not be called with the session lock held.
void ZARK_LWIP_tcp_write_arg_ptr(zark_lwip_tcp_write_req_ptr req);
// Posts a writable notice (the stack thread forwards pbuf_receive), unless
// one is on its way or the session is detached.
void ZARK_LWIP_tcp_writable(zark_lwip_tcp_sess *sp);
// The same two without the stack thread: the caller (the back-end) holds
// the core lock and no session lock. The write request is run and freed.
void ZARK_LWIP_tcp_write_now(zark_lwip_tcp_write_req_ptr req);
void ZARK_LWIP_tcp_writable_now(zark_lwip_tcp_sess *sp);

}  // namespace vel

#endif
