/*
 * zark_peer_server: the exit node's side of one client. It listens for a
 * client through the signalling server, negotiates the ICE connection, and
 * then carries the client's IPv4 packets into the user-space stack (input of
 * the stack glue) and the stack's packets for the client back (send).
 *
 * States (run, then data until destruction; a server never reconnects):
 *   agent set up -> listening (long poll, up to 600 s) -> exchanging
 *   candidates -> waiting for completed (read every 20 ms, for a minute)
 *   -> connected (packets flow) | failed (destroyed by the manager)
 * The connection is ready as soon as it completes, although the client's
 * last candidate lines may still be on their way (a client gathering relay
 * candidates sends its "done" seconds later): the exchange then goes on in
 * the background until it ends or the server is destroyed.
 *
 * Threads: run on the manager thread; the candidate exchange on its own
 * thread; the ICE callbacks (candidate posts, received packets) on the ICE
 * library's thread (g_role_ice), which also feeds the packets to the stack
 * at the end of each receive run; send and send_batch
 * (zark_peer_server_batch.cc) on whichever thread runs stack work (the stack
 * thread, the library thread or the proxies' back-end, each holding the
 * stack's core lock), under the manager's lock.
 * m_last_active is written by the library thread and the threads that send,
 * and read by the manager thread.
 */
#ifndef ZARK_PEER_SERVER_H
#define ZARK_PEER_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "zark_ice.h"
#include "zark_peer_server_list.h"
#include "zark_thread_roles.h"

struct vtc_handle;

namespace vel {

class zark_lwip_input;
class zark_peer_juice;
class zark_candidate_exchange;

// True when pkt is an IPv4 packet whose source is tunnel_addr (network byte
// order): a client may only send from the tunnel address it reported, so
// that replies and access-log lines go to the right client.
bool zark_packet_from_tunnel_addr(const uint8_t *pkt, size_t len, uint32_t tunnel_addr);

class zark_peer_server : public zark_served_peer {
 public:
  // stop: the manager thread's stop token, watched by the long poll and the
  // candidate exchange.
  explicit zark_peer_server(std::stop_token stop);
  // Destroys the connection first (no callback runs afterwards), then drops
  // the stack glue and closes the log.
  ~zark_peer_server() override;
  zark_peer_server(const zark_peer_server &) = delete;
  zark_peer_server &operator=(const zark_peer_server &) = delete;

  // The stack's input that received packets go to; set right after
  // construction.
  void set_lwip(std::shared_ptr<zark_lwip_input> input) { m_input = std::move(input); }
  // Whether a connected client already holds a tunnel address (network
  // byte order); set right after construction.
  void set_address_taken(std::function<bool(uint32_t)> taken) {
    m_address_taken = std::move(taken);
  }

  // zark_served_peer
  int run(bool ipv6) override;
  // The send gate: "Not ready to send yet." and -1 until connected.
  int send(const uint8_t *buf, uint16_t len) override;
  int send_batch(const zark_packet *packets, size_t count) override;
  bool is_active(time_t now) const override;
  uint32_t tunnel_addr() const override;
  std::string origin_ip() const override;
  struct vtc_handle *log() const override {
    return m_log;
  }

  bool is_active() const { return is_active(time(nullptr)); }
  zark_peer_juice &juice() { return *m_juice; }

 private:
  static void on_state_changed(zark_ice_agent *agent, int state, void *user);
  static void on_candidate(zark_ice_agent *agent, const char *sdp, void *user);
  static void on_gathering_done(zark_ice_agent *agent, void *user);
  static void on_recv(zark_ice_agent *agent, const char *data, size_t size, void *user);

  bool stopping() const;
  // One packet from the client.
  void receive(const uint8_t *data, size_t size) REQUIRES(g_role_ice);

  struct vtc_handle *m_log;
  std::atomic<time_t> m_last_active;
  std::stop_token m_stop;
  // Set by destruction: ends a candidate exchange still running.
  std::atomic<bool> m_closing{false};
  std::shared_ptr<zark_lwip_input> m_input;
  std::function<bool(uint32_t)> m_address_taken;
  uint64_t m_foreign_packets GUARDED_BY(g_role_ice) = 0;
  // Destroyed first (see the destructor): its callbacks use the above.
  std::unique_ptr<zark_peer_juice> m_juice;
  // An exchange still running when the connection completed; it uses
  // m_juice, so it is joined before m_juice goes.
  std::unique_ptr<zark_candidate_exchange> m_exchange;
};

}  // namespace vel

#endif
