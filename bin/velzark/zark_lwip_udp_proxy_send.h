/*
 * zark_lwip_udp_proxy_send: the two directions of a UDP datagram through the
 * proxy. Client to remote: ZARK_HOST_sendto on the session's host socket.
 * Remote to client: a send request, made on the back-end thread with a copy
 * of the datagram, sends it to the client endpoint with the remote's
 * address and port as the source: run by the back-end itself under the core
 * lock, or posted to the stack thread.
 *
 * A send request refers to the stack glue, the stack's UDP PCB and its
 * interface only, never to a session, so destroying a session does not
 * touch requests already on their way.
 *
 * Threads: ZARK_HOST_sendto under the core lock (from recv, see
 * zark_lwip_udp_proxy.h); ZARK_LWIP_udp_sendto_arg and
 * ZARK_LWIP_udp_sendto_ptr on the back-end thread (never with the session
 * lock held: a post may wait for room in the stack's mailbox); the send
 * runs with the core lock held, on the stack thread when posted.
 */
#ifndef ZARK_LWIP_UDP_PROXY_SEND_H
#define ZARK_LWIP_UDP_PROXY_SEND_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

struct netif;
struct pbuf;
struct udp_pcb;
struct vtc_handle;

namespace vel {

class zark_lwip;
class zark_log_throttle;
struct zark_lwip_udp_sess;

// A copy of a remote's datagram on its way to the client.
struct zark_lwip_udp_sendto_req {
  zark_lwip *lwip = nullptr;      // posts the request
  struct udp_pcb *pcb = nullptr;  // the stack's one UDP PCB (process-wide)
  struct netif *netif = nullptr;  // the stack's interface (process-wide)
  uint32_t dst_addr = 0;          // the client's address, network byte order
  uint16_t dst_port = 0;          // the client's port, host order
  uint32_t src_addr = 0;          // the remote sender's address, network byte order
  uint16_t src_port = 0;          // the remote sender's port, host order
  struct pbuf *p = nullptr;       // one contiguous buffer, owned
};

struct zark_lwip_udp_sendto_req_free {
  void operator()(zark_lwip_udp_sendto_req *req) const;
};
using zark_lwip_udp_sendto_req_ptr =
    std::unique_ptr<zark_lwip_udp_sendto_req, zark_lwip_udp_sendto_req_free>;

// Sends one datagram of buflen bytes on fd to addr (network byte order) and
// port (host order). 0 when it went out whole; -1 after logging VELEC_00048
// on vl (through warn, as a warning about client, when given). A datagram
// sent in part is the fatal assertion "rv == buflen".
int ZARK_HOST_sendto(struct vtc_handle *vl, int fd, const void *buf, size_t buflen, uint32_t addr,
                     uint16_t port, zark_log_throttle *warn = nullptr, uint32_t client = 0);

// A send request for the client endpoint of sp, from the remote raddr:rport,
// holding a copy of the len bytes of data (len at most 0xffff); null when
// the stack has no buffer left for it.
zark_lwip_udp_sendto_req_ptr ZARK_LWIP_udp_sendto_arg(const zark_lwip_udp_sess *sp, uint32_t raddr,
                                                      uint16_t rport, const void *data, size_t len);

// Posts a send request to the stack thread, which sends it and frees it. A
// failed post is the fatal assertion "rv == ERR_OK".
void ZARK_LWIP_udp_sendto_ptr(zark_lwip_udp_sendto_req_ptr req);

// With the core lock held: sends a request's datagram with the
// explicit-source UDP send (the result is not reported). The request is
// left to the caller, who frees it under the same lock.
void zark_lwip_udp_sendto_run(const zark_lwip_udp_sendto_req &req);

}  // namespace vel

#endif
