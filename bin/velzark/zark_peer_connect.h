/*
 * zark_peer_connect: the one procedure that brings a negotiated peer
 * connection up, for the exit node's peer server, the client's peer client
 * and the test tools alike. It runs after the role's own signalling (listen,
 * or connect and the description post):
 *   data channel chosen (encrypted or plain) -> candidate exchange started
 *   -> local gathering -> exchange joined
 *   -> agent state read once per interval, up to `readings` times, or, with
 *      a wake given, read whenever the wake is notified (the role's ICE
 *      state callback does) within the same time
 * With keep_exchange given, the state is read while the exchange still runs,
 * and a connection that completes before the peer's last candidate came is
 * ready at once; the exchange goes on and is handed to the caller, who must
 * end it (join, or destroy it) before the connection.
 *   -> completed: connection marked ready, selected pair logged (0)
 *   -> otherwise, or when told to stop: -1 (the caller logs its own line)
 *
 * Threads: the caller's (the role's) thread; the exchange runs on its own
 * thread, joined before this returns.
 */
#ifndef ZARK_PEER_CONNECT_H
#define ZARK_PEER_CONNECT_H

#include <chrono>
#include <functional>
#include <memory>

struct vtc_handle;

namespace vel {

class zark_peer_juice;
class zark_candidate_exchange;
class zark_wake;
enum class zark_peer_role;

// The agent state is read this often, for at most a minute, before a
// connection counts as failed. A reading is one look at the agent under its
// lock; the short interval makes a completed connection ready within 20 ms.
inline constexpr std::chrono::milliseconds k_peer_connect_interval{20};
inline constexpr int k_peer_connect_readings = 3000;

struct zark_peer_connect_plan {
  zark_peer_role role;
  bool ipv6 = false;  // exit node: take the client's IPv6 candidates
  // True once the owner is stopping: ends the exchange and the wait.
  std::function<bool()> stopping;
  int readings = k_peer_connect_readings;
  std::chrono::milliseconds interval = k_peer_connect_interval;
  struct vtc_handle *log = nullptr;  // the role's log (exchange summary)
  // Notified at every state change of the agent and at a stop; null: the
  // state is read once per interval.
  zark_wake *wake = nullptr;
  // Where the exchange is handed over when the connection may complete
  // before it ends; null: the exchange is joined first.
  std::unique_ptr<zark_candidate_exchange> *keep_exchange = nullptr;
};

int zark_peer_connect(zark_peer_juice &juice, const zark_peer_connect_plan &plan);

}  // namespace vel

#endif
