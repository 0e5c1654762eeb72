/*
 * zark_peer_client_manager: client mode. Its thread opens the TUN device,
 * makes the peer client (which negotiates on a thread of its own), waits for
 * the connection and then pumps packets from the device to the exit node.
 *   device opened -> client negotiating -> connected and pumping -> ended
 *   (negotiation failed, 120 s without a connection, or a stop)
 * A failed negotiation leaves client mode on without a connection until the
 * control layer stops it; there is no retry.
 *
 * Threads: constructed, started and destroyed on the control (main) thread;
 * run on the manager's thread. m_stop changes once (false to true, in the
 * destructor) and is read by the manager's thread, which looks at it at
 * least every 200 ms in every state, so destruction returns within about a
 * second.
 */
#ifndef ZARK_PEER_CLIENT_MANAGER_H
#define ZARK_PEER_CLIENT_MANAGER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "zark_mode.h"

struct vtc_handle;

namespace vel {

class zark_peer_client;
class zark_tun;

// The longest wait for a connection before the manager gives up.
inline constexpr std::chrono::seconds k_peer_client_connect_limit{120};

class zark_peer_client_manager : public zark_client_mode {
 public:
  // What the manager is built from; tests fill in their own.
  struct parts {
    // Null: the daemon's TUN device.
    std::function<std::shared_ptr<zark_tun>()> open_tun;
    // Null: the daemon's peer client for the device.
    std::function<std::unique_ptr<zark_peer_client>(const std::string &country,
                                                    std::shared_ptr<zark_tun> tun)>
        make_client;
    std::chrono::milliseconds connect_limit = k_peer_client_connect_limit;
    // Null: the status file's "client_error". Told why client mode gave up
    // (a zark_client_error); a stop is no failure and is not told.
    std::function<void(int error)> report_failure;
  };

  explicit zark_peer_client_manager(std::string country);
  zark_peer_client_manager(std::string country, parts p);
  // Sets the stop flag and joins the thread: the client is destroyed (its
  // host routes removed) and then the device closed.
  ~zark_peer_client_manager() override;
  zark_peer_client_manager(const zark_peer_client_manager &) = delete;
  zark_peer_client_manager &operator=(const zark_peer_client_manager &) = delete;

  // zark_client_mode
  void start() override;

  const std::string &country() const { return m_country; }

 private:
  void run();
  // 0 once connected; -1 when the client failed, the limit passed, or a stop.
  int wait_connected(zark_peer_client &client);
  void pump(zark_tun &tun, zark_peer_client &client);
  bool stopping() const { return m_stop.load(); }

  bool m_started = false;  // control thread only
  std::atomic<bool> m_stop{false};
  std::string m_country;
  struct vtc_handle *m_log;
  parts m_parts;
  std::thread m_thread;
};

}  // namespace vel

#endif
