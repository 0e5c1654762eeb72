/*
 * zark_peer_server_manager: server mode. Its thread keeps listening for new
 * clients through the signalling server, one negotiation at a time, and
 * keeps every connected client as a peer server. It owns the stack glue
 * (with the TCP and UDP proxies), routes the stack's outgoing packets to the
 * client whose tunnel address is their next hop, and tells the proxies which
 * origin address belongs to a tunnel address.
 *
 * States: stopped (initial) --start--> running --stop--> stopped, repeatable;
 * each start begins with an empty list. While running, serve loops:
 *   listen and negotiate --connected--> into the list; pause 1 s, or 3600 s
 *                                       once more than 10 clients are held
 *                        --failed-----> pause 10 s ("VELEC_00047", except
 *                                       for a long poll the server closed)
 * "server_listening" in the status file is true exactly while serve runs.
 *
 * Threads: start and stop on the control (main) thread; serve on the
 * manager's std::jthread, whose stop token stop requests; netif_output and
 * netif_output_batch on the thread that runs stack work (core lock held);
 * get_origin_ip_from_local_ip on the stack and back-end threads. The same
 * token goes to the negotiating server, its long poll and its candidate
 * exchange; the manager's pauses wait on m_wake, which the stop request
 * notifies, so a stop ends them at once.
 * Lock order: a proxy's session lock, then the list's lock (inside
 * zark_peer_server_list), then the access-log lock.
 */
#ifndef ZARK_PEER_SERVER_MANAGER_H
#define ZARK_PEER_SERVER_MANAGER_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "zark_lwip_peers.h"
#include "zark_mode.h"
#include "zark_peer_server_list.h"
#include "zark_wake.h"

struct vtc_handle;

namespace vel {

class zark_lwip;
class zark_status;

// More connected clients than this and the manager pauses listening for an
// hour (or until restarted).
inline constexpr size_t k_peer_server_soft_limit = 10;
// Pauses of serve, in the manager's seconds.
inline constexpr int k_peer_server_pause_connected = 1;
inline constexpr int k_peer_server_pause_full = 3600;
inline constexpr int k_peer_server_pause_failed = 10;

class zark_peer_server_manager : public zark_lwip_peers, public zark_server_mode {
 public:
  // Makes one peer server for the next client; stop is the manager
  // thread's token.
  using server_factory = std::function<zark_served_peer_ptr(std::stop_token stop)>;

  // What the manager is built from; tests fill in their own.
  struct parts {
    // The stack glue; may be null (tests): received packets then go nowhere.
    std::shared_ptr<zark_lwip> lwip;
    // Null: the daemon's shared status object, fetched when first needed.
    std::shared_ptr<zark_status> status;
    // Null: real peer servers, each given the stack glue.
    server_factory make_server;
    bool ipv6 = false;
    // The manager's second (its pauses count these); shorter in tests.
    std::chrono::milliseconds second{1000};
  };

  // The daemon's manager: makes the stack glue with both proxies, registers
  // with it, and runs the IPv6 availability test. Starts nothing.
  zark_peer_server_manager();
  // For tests and tools; registers with p.lwip when there is one.
  explicit zark_peer_server_manager(parts p);
  // stop, then the stack glue goes while the manager still answers it.
  ~zark_peer_server_manager() override;
  zark_peer_server_manager(const zark_peer_server_manager &) = delete;
  zark_peer_server_manager &operator=(const zark_peer_server_manager &) = delete;

  // zark_server_mode. start: nothing if running; otherwise starts serve on
  // a new thread. stop: nothing if a stop is in effect (until the next
  // start); otherwise requests the thread's stop, "Stopping peer server
  // manager.", every server dropped, thread joined.
  void start() override;
  void stop() override;

  // zark_lwip_peers
  void netif_output(const uint8_t *buf, uint16_t len, uint32_t nexthop) override;
  void netif_output_batch(const zark_packet *packets, size_t count, uint32_t nexthop) override;
  std::string get_origin_ip_from_local_ip(uint32_t local_ip) override;

  bool ipv6() const { return m_ipv6; }
  bool started() const { return m_started; }
  size_t server_count() { return m_servers.size(); }
  struct vtc_handle *log() const {
    return m_log;
  }

 private:
  void serve(std::stop_token st);
  // Sleeps for count of the manager's seconds; returns early on stop.
  void wait_seconds(const std::stop_token &st, int count);
  void set_listening(bool listening);
  void drop_all_servers();

  bool m_started = false;   // control thread only
  bool m_stopping = false;  // control thread only: a stop is in effect
  bool m_ipv6 = false;
  struct vtc_handle *m_log;
  std::chrono::milliseconds m_second;
  std::shared_ptr<zark_status> m_status;
  server_factory m_make_server;
  zark_peer_server_list m_servers;
  zark_wake m_wake;  // the pauses of serve; a stop request notifies it

  std::shared_ptr<zark_lwip> m_lwip;
  std::jthread m_thread;  // runs serve
};

}  // namespace vel

#endif
