/*
 * zark_lwip_udp_proxy_send: host-side sendto and stack-side send requests
 * of the UDP proxy (see the header).
 * Threads: ZARK_HOST_sendto on the stack thread; the request makers on the
 * back-end thread; zark_lwip_udp_sendto_run and the posted callback on the
 * stack thread with the core lock held.
 */
#include "zark_lwip_udp_proxy_send.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "vas.h"
#include "vtc_log.h"
#include "zark_log_throttle.h"
#include "zark_lwip.h"
#include "zark_lwip_udp_proxy_sess.h"

namespace vel {

namespace {

void sendto_callback(void *ctx) {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip_udp_sendto_req_ptr req(static_cast<zark_lwip_udp_sendto_req *>(ctx));
  zark_lwip_udp_sendto_run(*req);
}

}  // namespace

void zark_lwip_udp_sendto_req_free::operator()(zark_lwip_udp_sendto_req *req) const {
  if (req->p != nullptr) pbuf_free(req->p);
  delete req;
}

int ZARK_HOST_sendto(struct vtc_handle *vl, int fd, const void *buf, size_t buflen, uint32_t addr,
                     uint16_t port, zark_log_throttle *warn, uint32_t client) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  ssize_t rv =
      sendto(fd, buf, buflen, 0, reinterpret_cast<const struct sockaddr *>(&sin), sizeof(sin));
  if (rv < 0) {
    int e = errno;
    // A client sending to an unreachable network fails once per datagram.
    if (warn != nullptr)
      warn->log(vl, 0, 48, client, "VELEC_00048: sendto() failed: %d %s", e, strerror(e));
    else
      vtc_log(vl, 0, "VELEC_00048: sendto() failed: %d %s", e, strerror(e));
    return -1;
  }
  VAS_CHECK(rv == (ssize_t)buflen, "rv == buflen");
  return 0;
}

zark_lwip_udp_sendto_req_ptr ZARK_LWIP_udp_sendto_arg(const zark_lwip_udp_sess *sp, uint32_t raddr,
                                                      uint16_t rport, const void *data,
                                                      size_t len) {
  CHECK_MAGIC(sp, ZARK_LWIP_UDP_PROXY_SESS_MAGIC);
  // Only datagrams of at most 4096 bytes are read, so the 16-bit length of a
  // stack buffer always holds them.
  assert_(len <= 0xffff);
  zark_lwip_udp_sendto_req_ptr owner(new zark_lwip_udp_sendto_req());
  zark_lwip_udp_sendto_req *arg = owner.get();
  arg->lwip = sp->lwip;
  arg->pcb = sp->pcb;
  arg->netif = sp->lwip->netif();
  arg->dst_addr = sp->src_addr;
  arg->dst_port = sp->src_port;
  arg->src_addr = raddr;
  arg->src_port = rport;
  // Room for the UDP and IP headers in front, so the send adds no buffer.
  arg->p = pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM);
  // The stack's memory is used up: the datagram is lost, as on a full link.
  if (arg->p == nullptr) return nullptr;
  if (len > 0) memcpy(arg->p->payload, data, len);
  return owner;
}

void ZARK_LWIP_udp_sendto_ptr(zark_lwip_udp_sendto_req_ptr req) {
  zark_lwip *lwip = req->lwip;
  // post() asserts "rv == ERR_OK"; from here the callback owns the request.
  lwip->post(sendto_callback, req.release());
}

void zark_lwip_udp_sendto_run(const zark_lwip_udp_sendto_req &req) {
  LWIP_ASSERT_CORE_LOCKED();
  ip_addr_t dst;
  ip_addr_t src;
  ip_addr_set_ip4_u32_val(dst, req.dst_addr);
  ip_addr_set_ip4_u32_val(src, req.src_addr);
  (void)udp_sendto_if_src_port(req.pcb, req.p, &dst, req.dst_port, req.netif, &src, req.src_port);
}

}  // namespace vel
