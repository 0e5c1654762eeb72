/*
 * zark_peer_client: the client's side of one peer connection. Its thread
 * negotiates with an exit node of the chosen country, once:
 *   agent set up -> exit node assigned (/c/connect/init) -> description
 *   posted (/c/connect) -> candidates exchanged -> completed: ready, pair
 *   logged, "client_connected", routes installed -> idle until stopped
 * or it ends early with m_error set (never retried):
 *   1 the ICE connection did not complete, 2 /c/connect/init failed,
 *   3 /c/connect failed, 4 the agent could not be set up,
 *   8 encryption is required and the channel would be plain (judged once
 *     both descriptions are known, before gathering: no packet has gone to
 *     the exit node and no route was made for the tunnel).
 * Routes once connected, in this order: the exit node's and the TURN host's
 * host routes through the default gateway (each when known), the two
 * half-default routes into the tunnel, then IPv6 into the tunnel's IPv6
 * device. The two hosts are resolved once; destruction removes the host
 * routes of exactly the addresses added (a dead tunnel cannot resolve
 * names); the others go with the device. The STUN and TURN servers and the
 * exit node are announced to the host (allow_servers, allow_peer) as soon
 * as the signalling server names them, before any packet goes to them.
 * A client that replaces a lost connection finds the tunnel's routes in
 * place: it routes the TURN host and the new exit node through the gateway
 * as soon as the signalling server names them (before the connectivity
 * checks, which would otherwise go into the dead tunnel) and adds no
 * tunnel route.
 *
 * Every datagram from the exit node counts as a sign of life
 * (last_heard); replies to the manager's echo probes are taken out there
 * and never reach the device.
 *
 * Threads: the client's thread (negotiation, routes); the candidate
 * exchange's thread; the ICE library's thread (candidate posts, packets
 * written to the device, state changes, which notify the attempt's wake);
 * the manager's thread (construction, send, follow_gateway, destruction).
 * m_error and m_ready change once each and are read without a lock; m_stop
 * is requested once (by the thread's own stop request or by destruction).
 * A stop ends every wait within about a second: signalling calls waiting for
 * a reply, the candidate exchange and the connection wait.
 */
#ifndef ZARK_PEER_CLIENT_H
#define ZARK_PEER_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "zark_client_link.h"
#include "zark_ice.h"
#include "zark_status_format.h"
#include "zark_wake.h"

struct vtc_handle;

namespace vel {

class zark_candidate_exchange;
class zark_peer_juice;
class zark_tun;

// Why a client's thread gave up; the status file's "client_error" carries
// the same numbers.
enum zark_peer_client_error : int {
  k_peer_client_ok = k_client_error_none,
  k_peer_client_ice_failed = k_client_error_ice_failed,
  k_peer_client_init_failed = k_client_error_init_failed,
  k_peer_client_connect_failed = k_client_error_connect_failed,
  k_peer_client_agent_failed = k_client_error_agent_failed,
  k_peer_client_not_encrypted = k_client_error_not_encrypted,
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
  // The tunnel's own servers and exit node, each named before the first
  // packet goes to it, so that a block of everything else can let it
  // through. Nothing by default.
  virtual void allow_servers(const std::string &stun_host, uint16_t stun_port,
                             const std::string &turn_host, uint16_t turn_port) {
    (void)stun_host, (void)stun_port, (void)turn_host, (void)turn_port;
  }
  virtual void allow_peer(const std::string &host) { (void)host; }
  // The agent's settings right before it is made (tests: loopback only).
  // Unchanged by default.
  virtual void adjust_agent(zark_ice_config &config) { (void)config; }
  // The IPv4 addresses of host (dotted text or a name), each once; empty
  // when it does not resolve (logged on vl). Host routes are added and
  // removed for these, so that removal needs no second look-up.
  virtual std::vector<std::string> resolve_ipv4(struct vtc_handle *vl, const std::string &host);
};

std::unique_ptr<zark_peer_client_host> zark_peer_client_daemon_host();

class zark_peer_client : public zark_client_link {
 public:
  // Starts negotiating at once. api_server: "host:port" of the signalling
  // server, empty for the built-in one.
  zark_peer_client(zark_client_attempt attempt, std::unique_ptr<zark_peer_client_host> host,
                   std::string api_server = {});
  // Stops and joins the thread, removes the host routes a connection added,
  // then destroys the connection (no callback runs afterwards).
  ~zark_peer_client() override;
  zark_peer_client(const zark_peer_client &) = delete;
  zark_peer_client &operator=(const zark_peer_client &) = delete;

  // The send gate: "Not ready to send yet." and -1 until connected.
  int send(const char *data, int len) override;
  // count packets, one datagram each, through the same gate: how many were
  // sent, or -1.
  int send_batch(const zark_packet *datagrams, int count) override;

  bool ready() const override;
  int error() const override { return m_error.load(); }
  std::chrono::steady_clock::time_point last_heard() const override;
  std::string exit_node() const override;
  void follow_gateway() override;
  struct vtc_handle *log() const {
    return m_log;
  }

 private:
  void run(std::stop_token st);
  int negotiate();
  // ok, or k_peer_client_not_encrypted (logged) when the user requires
  // encryption and the channel this exit node offers would be plain.
  int judge_channel();
  void install_routes();
  // Routes host around the tunnel: any route of an earlier run goes first.
  void route_around_tunnel(const std::string &host);
  bool stopping() const { return m_stop.stop_requested(); }
  void heard_now();

  static void on_state_changed(zark_ice_agent *agent, int state, void *user);
  static void on_candidate(zark_ice_agent *agent, const char *sdp, void *user);
  static void on_gathering_done(zark_ice_agent *agent, void *user);
  static void on_recv(zark_ice_agent *agent, const char *data, size_t size, void *user);
  static void on_recv_batch_done(zark_ice_agent *agent, void *user);

  // Also watched by the signalling calls waiting for their replies, and by
  // an exchange kept after the thread ended.
  std::stop_source m_stop;
  std::atomic<int> m_error{k_peer_client_ok};
  // Client thread until m_routes_ready; fixed from then on.
  std::vector<std::string> m_route_addresses;
  std::atomic<bool> m_routes_ready{false};  // set once the client thread made them
  // Steady-clock nanoseconds of the last datagram from the exit node.
  std::atomic<int64_t> m_last_heard_ns{0};
  uint32_t m_peer_tunnel_be = 0;  // the exit node's tunnel address, network order
  std::string m_country;
  bool m_replacing;
  bool m_require_encryption;
  zark_wake m_own_wake;  // when the attempt brings none
  zark_wake *m_wake;
  struct vtc_handle *m_log;
  std::shared_ptr<zark_tun> m_tun;
  std::unique_ptr<zark_peer_client_host> m_host;
  // Destroyed before the above (see the destructor): its callbacks use them.
  std::unique_ptr<zark_peer_juice> m_juice;
  // An exchange still running when the connection completed (client thread
  // until joined); it uses m_juice.
  std::unique_ptr<zark_candidate_exchange> m_exchange;
  std::jthread m_thread;  // last: starts once everything above exists
};

}  // namespace vel

#endif
