/*
 * zark_peer_client_manager: client mode. Its thread looks the default
 * gateway up, opens the TUN device, makes a peer client (which negotiates on
 * a thread of its own), waits for the connection and then pumps packets from
 * the device to the exit node, watching that the exit node still answers:
 *
 *   no gateway, or no device -> ended
 *   device opened -> first client negotiating -> connected and pumping
 *   first negotiation failed or took too long -> ended (no retry)
 *   encryption required, exit node plain -> "client_error" not_encrypted,
 *           then new clients for the same country with the reconnect
 *           pauses until one connects (another exit node may encrypt);
 *           no tunnel route stands meanwhile, as before the first
 *   connected: quiet for a second -> echo probes to the exit node's tunnel
 *              address, one a second; quiet for about 4 s -> lost
 *   lost -> reconnecting: "client_reconnecting" set, the old client (and
 *           its routes around the tunnel) goes, a new client negotiates for
 *           the same country on the same device; the half-default routes
 *           stay throughout, so nothing leaves around the tunnel
 *   reconnecting: attempt failed -> pause 1, 2, 4 ... up to 30 s, again
 *                 attempt connected -> connected and pumping
 *   first connection -> the resolver points through the tunnel until the
 *                       manager ends
 *   a stop, in any state -> ended within about a second
 * A change of the default gateway (zark_os counts them) moves the current
 * client's routes around the tunnel to the new gateway; a path the change
 * broke is then found lost by the probes.
 *
 * Threads: constructed, started and destroyed on the control (main) thread;
 * run on the manager's std::jthread, whose stop token the destructor
 * requests. That thread reads the TUN device (g_role_tun_reader,
 * zark_thread_roles.h) and is the only one to touch the client links. Every wait of the manager is
 * on m_wake, which the clients' threads and the stop request notify.
 */
#ifndef ZARK_PEER_CLIENT_MANAGER_H
#define ZARK_PEER_CLIENT_MANAGER_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "zark_client_link.h"
#include "zark_liveness.h"
#include "zark_mode.h"
#include "zark_thread_roles.h"
#include "zark_wake.h"

struct vtc_handle;

namespace vel {

class zark_tun;

// The longest wait for the first connection before the manager gives up.
inline constexpr std::chrono::seconds k_peer_client_connect_limit{120};
// The longest wait for one reconnect attempt.
inline constexpr std::chrono::seconds k_peer_client_reconnect_limit{30};

class zark_peer_client_manager : public zark_client_mode {
 public:
  // What the manager is built from; tests fill in their own.
  struct parts {
    // Null: the daemon's TUN device.
    std::function<std::shared_ptr<zark_tun>()> open_tun;
    // Null: the daemon's peer client.
    std::function<std::unique_ptr<zark_client_link>(zark_client_attempt attempt)> make_client;
    // Looks the default gateway up again; false when there is none. Null:
    // zark_os's lookup.
    std::function<bool()> find_gateway;
    // A count that changes whenever the default gateway changed. Null:
    // zark_os's.
    std::function<uint64_t()> gateway_epoch;
    // Publishes that a lost connection is being replaced. Null: the status
    // file.
    std::function<void(bool reconnecting)> set_reconnecting;
    std::chrono::milliseconds connect_limit = k_peer_client_connect_limit;
    // Every client refuses an exit node that would give a plain tunnel.
    bool require_encryption = false;
    // Null: the status file's "client_error". Told why client mode gave up
    // (a zark_client_error), or that an exit node was refused for being
    // plain (the search goes on; a connection clears it); a stop is no
    // failure and is not told.
    std::function<void(int error)> report_failure;
    // Points the system's resolver through the tunnel once the first
    // connection stands, and puts it back when client mode ends; it stays
    // through reconnects, so no name is looked up around the tunnel. Null:
    // the daemon's zark_dns.
    std::function<void(zark_tun &tun)> set_dns;
    std::function<void()> restore_dns;
    std::chrono::milliseconds reconnect_limit = k_peer_client_reconnect_limit;
    std::chrono::milliseconds first_retry_pause{1000};
    std::chrono::milliseconds max_retry_pause{30000};
    zark_liveness::timing liveness;
  };

  explicit zark_peer_client_manager(std::string country);
  zark_peer_client_manager(std::string country, parts p);
  // Requests the stop and joins the thread: the client is destroyed (its
  // host routes removed) and then the device closed.
  ~zark_peer_client_manager() override;
  zark_peer_client_manager(const zark_peer_client_manager &) = delete;
  zark_peer_client_manager &operator=(const zark_peer_client_manager &) = delete;

  // zark_client_mode
  void start() REQUIRES(g_role_control) override;

  const std::string &country() const { return m_country; }

 private:
  // The manager thread's entry.
  void run(std::stop_token st);
  // 0 once connected; -1 when the client failed, the limit passed, or a stop.
  int wait_connected(const std::stop_token &st, zark_client_link &link,
                     std::chrono::milliseconds limit) REQUIRES(g_role_tun_reader);
  // Pumps until a stop (true) or until the exit node is lost (false).
  bool pump(const std::stop_token &st, zark_tun &tun, zark_client_link &link)
      REQUIRES(g_role_tun_reader);
  // A new connected client for the same device; null after a stop.
  // replacing: the tunnel's routes stand (a lost connection), rather than
  // not yet (a first exit node was refused).
  std::unique_ptr<zark_client_link> reconnect(const std::stop_token &st,
                                              const std::shared_ptr<zark_tun> &tun, bool replacing)
      REQUIRES(g_role_tun_reader);
  std::unique_ptr<zark_client_link> make_client(const std::shared_ptr<zark_tun> &tun,
                                                bool replacing) REQUIRES(g_role_tun_reader);
  // Sends one echo probe to the exit node's tunnel address.
  void probe(zark_tun &tun, zark_client_link &link) REQUIRES(g_role_tun_reader);

  bool m_started GUARDED_BY(g_role_control) = false;
  std::string m_country;
  struct vtc_handle *m_log;
  parts m_parts;
  uint16_t m_probe_sequence GUARDED_BY(g_role_tun_reader) = 0;
  zark_wake m_wake;
  std::jthread m_thread;  // last: stopped and joined before the rest goes
};

}  // namespace vel

#endif
