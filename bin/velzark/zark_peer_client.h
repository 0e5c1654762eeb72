/*
 * zark_peer_client: the client's side of one peer connection. Its thread
 * negotiates with an exit node of the chosen country, once:
 *   agent set up -> exit node assigned (/c/connect/init) -> description
 *   posted (/c/connect) -> candidates exchanged -> completed: ready, pair
 *   logged, "client_connected", routes installed -> idle until stopped
 * or it ends early with m_error set (never retried):
 *   1 the ICE connection did not complete, 2 /c/connect/init failed,
 *   3 /c/connect failed, 4 the agent could not be set up.
 * Routes once connected, in this order: the exit node's and the TURN host's
 * host routes through the default gateway (each when known), the two
 * half-default routes into the tunnel, then IPv6 into the tunnel's IPv6
 * device. Destruction removes the two host routes; the others go with the
 * device.
 *
 * Threads: the client's thread (negotiation, routes); the candidate
 * exchange's thread; the ICE library's thread (candidate posts, packets
 * written to the device); the manager's thread (construction, send,
 * destruction). m_stop, m_error and m_ready change once each and are read
 * without a lock. A stop ends every wait within about a second: signalling
 * calls waiting for a reply, the candidate exchange and the connection
 * wait.
 */
#ifndef ZARK_PEER_CLIENT_H
#define ZARK_PEER_CLIENT_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "zark_ice.h"

struct vtc_handle;

namespace vel {

class zark_candidate_exchange;
class zark_peer_juice;
class zark_tun;

// Why a client's thread gave up.
enum zark_peer_client_error : int {
  k_peer_client_ok = 0,
  k_peer_client_ice_failed = 1,
  k_peer_client_init_failed = 2,
  k_peer_client_connect_failed = 3,
  k_peer_client_agent_failed = 4,
};

// What the client does to the host once connected; the daemon's own routes
// and status file, or stand-ins in tests.
class zark_peer_client_host {
 public:
  virtual ~zark_peer_client_host() = default;
  virtual void set_client_connected(bool connected, bool encrypted) = 0;
  virtual void route_del_host(const std::string &host) = 0;
  virtual void route_add_host(const std::string &host) = 0;
  virtual void route_del_host_gw(const std::string &host) = 0;
  virtual void route_add_default() = 0;
  virtual void route_ipv6(zark_tun &tun) = 0;
};

std::unique_ptr<zark_peer_client_host> zark_peer_client_daemon_host();

class zark_peer_client {
 public:
  // Starts negotiating at once. api_server: "host:port" of the signalling
  // server, empty for the built-in one.
  zark_peer_client(std::string country, std::shared_ptr<zark_tun> tun,
                   std::unique_ptr<zark_peer_client_host> host, std::string api_server = {});
  // Stops and joins the thread, removes the host routes a connection added,
  // then destroys the connection (no callback runs afterwards).
  ~zark_peer_client();
  zark_peer_client(const zark_peer_client &) = delete;
  zark_peer_client &operator=(const zark_peer_client &) = delete;

  // The send gate: "Not ready to send yet." and -1 until connected.
  int send(const char *data, int len);
  // count packets, one datagram each, through the same gate: how many were
  // sent, or -1.
  int send_batch(const zark_ice_datagram *datagrams, int count);

  bool ready() const;
  int error() const { return m_error.load(); }
  struct vtc_handle *log() const {
    return m_log;
  }

 private:
  void run();
  void install_routes();
  bool stopping() const { return __atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) != 0; }

  static void on_state_changed(zark_ice_agent *agent, int state, void *user);
  static void on_candidate(zark_ice_agent *agent, const char *sdp, void *user);
  static void on_gathering_done(zark_ice_agent *agent, void *user);
  static void on_recv(zark_ice_agent *agent, const char *data, size_t size, void *user);

  // Also watched by the signalling calls waiting for their replies.
  int m_stop = 0;
  std::atomic<int> m_error{k_peer_client_ok};
  bool m_routes_added = false;  // client thread until joined
  std::string m_country;
  struct vtc_handle *m_log;
  std::shared_ptr<zark_tun> m_tun;
  std::unique_ptr<zark_peer_client_host> m_host;
  // Destroyed before the above (see the destructor): its callbacks use them.
  std::unique_ptr<zark_peer_juice> m_juice;
  // An exchange still running when the connection completed (client thread
  // until joined); it uses m_juice.
  std::unique_ptr<zark_candidate_exchange> m_exchange;
  std::thread m_thread;  // last: starts once everything above exists
};

}  // namespace vel

#endif
