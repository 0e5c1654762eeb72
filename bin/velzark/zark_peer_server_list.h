/*
 * zark_peer_server_list: the exit node's connected clients, one peer server
 * each, and the two questions the stack asks of them: which server takes a
 * packet for a tunnel address (output routing), and which origin address
 * belongs to a tunnel address (access log). Inactive servers leave the list
 * when a new one joins.
 *
 * zark_served_peer is a client's peer server as the manager and this list
 * see it; zark_peer_server is the real one, tests put in stand-ins.
 *
 * Threads: add runs on the manager thread; send_to and send_batch_to on the
 * thread that runs stack work (stack thread, ICE library thread or back-end,
 * with the stack's core lock held);
 * origin_of on the stack thread and the proxies' back-end thread; take_all
 * on the control (main) thread. m_lock guards m_servers only. It comes after
 * a proxy's session lock and before the access-log lock; while holding it
 * only a server's send and the log are called. Servers that leave the list
 * are destroyed after it is released, so a server's teardown (which waits
 * out its ICE callbacks) never holds up the stack's work.
 */
#ifndef ZARK_PEER_SERVER_LIST_H
#define ZARK_PEER_SERVER_LIST_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <list>
#include <memory>
#include <string>

#include "vlck.h"
#include "zark_lwip_core.h"
#include "zark_packet.h"

struct vtc_handle;

namespace vel {

// A client is inactive once its last packet, either way, is older than this.
inline constexpr time_t k_peer_server_idle_limit = 600;  // seconds

class zark_served_peer {
 public:
  virtual ~zark_served_peer() = default;

  // The connect procedure: 0 when a client is connected, -2 when the
  // signalling server closed the long poll, -3 when the assigned client was
  // refused (its tunnel address; logged), -1 otherwise.
  virtual int run(bool ipv6) = 0;
  // One packet to the client. 0, or -1 (logged) when it is not sent.
  virtual int send(const uint8_t *buf, uint16_t len) = 0;
  // count packets in order, each as send() would send it: how many were
  // sent. This default sends them one by one; a server whose connection
  // sends a run at once overrides it.
  virtual int send_batch(const zark_packet *packets, size_t count) {
    int sent = 0;
    for (size_t i = 0; i < count; i++)
      if (send(packets[i].data, static_cast<uint16_t>(packets[i].size)) == 0) sent++;
    return sent;
  }
  // True while now minus the last packet's time is at most the idle limit.
  virtual bool is_active(time_t now) const = 0;
  // The client's tunnel address (network byte order) and origin address,
  // as the signalling server reported them.
  virtual uint32_t tunnel_addr() const = 0;
  virtual std::string origin_ip() const = 0;
  virtual struct vtc_handle *log() const = 0;
};

using zark_served_peer_ptr = std::unique_ptr<zark_served_peer>;

class zark_peer_server_list {
 public:
  // log: where removals are reported (the manager's log).
  explicit zark_peer_server_list(struct vtc_handle *log) : m_log(log) {}
  zark_peer_server_list(const zark_peer_server_list &) = delete;
  zark_peer_server_list &operator=(const zark_peer_server_list &) = delete;

  // Removes every server that is not active at now ("Removing the inactive
  // server %p"), then appends server. Returns how many servers the list
  // holds afterwards.
  size_t add(zark_served_peer_ptr server, time_t now);

  // Every server whose client has tunnel_addr gets the packet; returns how
  // many did. A packet that matches none is dropped silently.
  int send_to(uint32_t tunnel_addr, const uint8_t *buf, uint16_t len);
  // The same for a run of packets, given to each server as one batch.
  int send_batch_to(uint32_t tunnel_addr, const zark_packet *packets, size_t count);

  // Whether an active server's client has tunnel_addr.
  bool holds(uint32_t tunnel_addr, time_t now);
  // The origin address of the first server whose client has tunnel_addr,
  // or the empty text.
  std::string origin_of(uint32_t tunnel_addr);

  // Empties the list; the servers go to the caller, who destroys them
  // without the lock.
  std::list<zark_served_peer_ptr> take_all();

  size_t size();

 private:
  struct vtc_handle *m_log;
  vlck_mutex m_lock ACQUIRED_AFTER(g_lwip_core);
  std::list<zark_served_peer_ptr> m_servers GUARDED_BY(m_lock);  // oldest first
};

}  // namespace vel

#endif
