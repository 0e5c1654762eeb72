/*
 * zark_lwip_proxy: where the TCP and UDP proxies plug into the stack glue.
 * The glue owns one TCP acceptor and one UDP receiver (either may be absent)
 * and calls them from two threads:
 *   - the stack thread: accept and recv, the entry points of new flows;
 *   - the back-end thread: collect, process, log_stat, drain_access_log.
 * set_peer_server_manager is called once, from the thread that builds the
 * peer server manager, before any traffic.
 */
#ifndef ZARK_LWIP_PROXY_H
#define ZARK_LWIP_PROXY_H

#include <stdio.h>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "zark_lwip_core.h"

struct pbuf;
struct tcp_pcb;
struct udp_pcb;

namespace vel {

class zark_lwip;
class zark_lwip_peers;
class zark_lwip_pollset;

class zark_lwip_proxy {
 public:
  virtual ~zark_lwip_proxy() = default;

  // The peer server manager, for the origin address of access-log lines.
  virtual void set_peer_server_manager(zark_lwip_peers *peers) = 0;

  // Back-end thread, once per pass: watch every session socket that is to
  // be watched; returns how many read and write watches were added.
  virtual int collect(zark_lwip_pollset &set) = 0;
  // Back-end thread, after the wait: serve the sockets that are ready, and
  // age the sessions.
  virtual void process(const zark_lwip_pollset &set) = 0;
  // Back-end thread, every 60 s: "stat: n_sess %d" at level 2 on the
  // proxy's own log.
  virtual void log_stat() = 0;
  // Back-end thread, every 10 s: write every queued access-log line, each
  // followed by a newline, to fp (open for appending).
  virtual void drain_access_log(FILE *fp) = 0;
  // Any thread: access-log lines queued and not yet written.
  virtual size_t access_log_size() = 0;
};

class zark_lwip_tcp_acceptor : public zark_lwip_proxy {
 public:
  // Stack thread, core lock held: a client's handshake with the glue's
  // listener has completed (newpcb's local address and port are the real
  // destination), or the stack could not allocate the connection (newpcb
  // NULL, err ERR_MEM). Anything but ERR_OK makes the stack abort newpcb,
  // which resets the client's connection.
  virtual err_t accept(zark_lwip *lwip, struct tcp_pcb *newpcb, err_t err)
      REQUIRES(g_lwip_core) = 0;
  // Stack thread, core lock held: the glue has fed one batch of input
  // packets to the stack; work put off until then is done now.
  virtual void input_batch_done() REQUIRES(g_lwip_core) {}
};

class zark_lwip_udp_receiver : public zark_lwip_proxy {
 public:
  // Stack thread, core lock held: one datagram from a client to any
  // destination; ports in host byte order. The receiver owns p and frees it.
  virtual void recv(zark_lwip *lwip, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src,
                    u16_t src_port, const ip_addr_t *dst, u16_t dst_port) REQUIRES(g_lwip_core) = 0;
};

}  // namespace vel

#endif
