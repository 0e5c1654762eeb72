/*
 * zark_ice: the ICE transport of a peer connection. One agent per peer
 * connection, one UDP component; descriptions and candidate lines in the
 * text forms of zark_ice_sdp.h, which peers of every build speak.
 *
 * Threads: one library thread serves all agents of the process (the role
 * g_role_ice, zark_thread_roles.h). Every callback of every agent runs
 * there, one at a time. All methods may be
 * called from any thread; calls that change an agent are carried over to the
 * library thread and waited for, so a callback that blocks (a candidate post)
 * delays them. send() and send_batch() run on the caller's thread.
 *
 * Receiving: the library reads each ready socket until it is empty and calls
 * cb_recv once per datagram; cb_recv_batch_done, when set, follows once after
 * such a run (before the library thread waits for more), so a consumer can
 * hand a whole run on with one wake-up of its own thread.
 *
 * States of an agent (the numbers are fixed):
 *   0 disconnected -> 1 gathering -> 2 connecting -> 3 connected
 *   -> 4 completed (a pair is nominated; sending is allowed from now on)
 *   5 failed: final only once the peer said it has no more candidates
 *     (remote_gathering_done or "a=end-of-candidates"); until then more
 *     candidates may still bring the connection up.
 * Role: the side that takes its local description first is controlling, the
 * side that applies the remote one first is controlled.
 */
#ifndef ZARK_ICE_H
#define ZARK_ICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zark_packet.h"
#include "zark_thread_roles.h"

namespace vel {

class zark_ice_agent;

enum zark_ice_state : int {
  ZARK_ICE_STATE_DISCONNECTED = 0,
  ZARK_ICE_STATE_GATHERING = 1,
  ZARK_ICE_STATE_CONNECTING = 2,
  ZARK_ICE_STATE_CONNECTED = 3,
  ZARK_ICE_STATE_COMPLETED = 4,
  ZARK_ICE_STATE_FAILED = 5,
};

// "disconnected", "gathering", "connecting", "connected", "completed",
// "failed", or "unknown".
const char *zark_ice_state_name(int state);

enum zark_ice_role { ZARK_ICE_ROLE_UNDECIDED, ZARK_ICE_ROLE_CONTROLLING, ZARK_ICE_ROLE_CONTROLLED };

// Results of the agent's methods.
enum zark_ice_result : int {
  ZARK_ICE_OK = 0,
  ZARK_ICE_ERR_INVALID = -1,    // malformed description, candidate or argument
  ZARK_ICE_ERR_FAILED = -2,     // the ICE library refused
  ZARK_ICE_ERR_NOT_READY = -3,  // send before the connection completed
  ZARK_ICE_ERR_IGNORED = -4,    // a candidate we do not use (TCP, other component)
  ZARK_ICE_ERR_TOO_LARGE = -6,  // datagram above k_zark_ice_max_datagram
};

// Largest datagram send() takes: what one IPv4 UDP datagram can carry. The
// tunnel's MTU keeps real packets at 1000 bytes.
inline constexpr size_t k_zark_ice_max_datagram = 65507;

using zark_ice_cb_state_changed = void (*)(zark_ice_agent *agent, int state, void *user_ptr);
// sdp: one candidate line "a=candidate:...", without a line ending.
using zark_ice_cb_candidate = void (*)(zark_ice_agent *agent, const char *sdp, void *user_ptr);
using zark_ice_cb_gathering_done = void (*)(zark_ice_agent *agent, void *user_ptr);
// data: one datagram, valid only during the call.
using zark_ice_cb_recv = void (*)(zark_ice_agent *agent, const char *data, size_t size,
                                  void *user_ptr);
// After the last cb_recv of a run of datagrams.
using zark_ice_cb_recv_batch_done = void (*)(zark_ice_agent *agent, void *user_ptr);

// Datagrams send_batch() hands to the library per call; longer batches are
// sent in slices of this many.
inline constexpr size_t k_zark_ice_send_batch_max = 64;

struct zark_ice_turn_server {
  std::string host;   // host name or address; empty: no relay
  uint16_t port = 0;  // 0: 3478
  std::string username;
  std::string password;
};

struct zark_ice_config {
  std::string stun_server_host;   // host name or address; empty: no STUN
  uint16_t stun_server_port = 0;  // 0: 3478
  zark_ice_turn_server turn_server;
  // Local interfaces never used for candidates: any interface whose name
  // starts with one of these (the tunnel device), and these addresses.
  std::vector<std::string> excluded_interface_prefixes;
  std::vector<std::string> excluded_addresses;
  bool allow_loopback = false;  // host candidates on loopback (tests only)

  zark_ice_cb_state_changed cb_state_changed = nullptr;
  zark_ice_cb_candidate cb_candidate = nullptr;
  zark_ice_cb_gathering_done cb_gathering_done = nullptr;
  zark_ice_cb_recv cb_recv = nullptr;
  zark_ice_cb_recv_batch_done cb_recv_batch_done = nullptr;  // optional
  void *user_ptr = nullptr;
};

class zark_ice_agent {
 public:
  // Resolves the STUN and TURN hosts (blocking), then makes the agent.
  // Null when the library refuses; the reason goes to the library log.
  static std::unique_ptr<zark_ice_agent> create(const zark_ice_config &config);
  // No callback for this agent runs once the destructor has returned. Not to
  // be called from one of this agent's own callbacks.
  ~zark_ice_agent();
  zark_ice_agent(const zark_ice_agent &) = delete;
  zark_ice_agent &operator=(const zark_ice_agent &) = delete;

  // The description as above with the candidates gathered so far.
  int get_local_description(std::string *out);
  int set_remote_description(std::string_view sdp);
  // Returns at once; candidates and the end come through the callbacks.
  int gather();
  // One "a=candidate:" line; "a=end-of-candidates" counts as
  // remote_gathering_done().
  int add_remote_candidate(std::string_view sdp);
  int remote_gathering_done();
  int state() const;
  zark_ice_role role() const;
  // One datagram; ZARK_ICE_ERR_NOT_READY until the agent reached completed.
  int send(const char *data, size_t size);
  // count datagrams, in order, each one datagram on the wire as with send(),
  // with one library call per k_zark_ice_send_batch_max of them. Returns how
  // many were sent: fewer than count when the socket's buffer filled up (the
  // rest are not sent, as send() would have dropped them). Before anything
  // goes out: ZARK_ICE_ERR_NOT_READY until completed, ZARK_ICE_ERR_INVALID
  // or ZARK_ICE_ERR_TOO_LARGE when any datagram is unfit (none is sent),
  // ZARK_ICE_ERR_FAILED when the library refused the first one.
  int send_batch(const zark_packet *datagrams, size_t count);
  // Candidate lines and "address:port" texts of the nominated pair.
  int get_selected_candidates(std::string *local, std::string *remote) const;
  int get_selected_addresses(std::string *local, std::string *remote) const;

  struct impl;

 private:
  explicit zark_ice_agent(std::unique_ptr<impl> p);
  std::unique_ptr<impl> m_impl;
};

// The end of the library thread's receive batch, for consumers of cb_recv
// that are not agents' owners (the stack glue wakes its thread there):
// zark_ice_at_batch_end(fn, arg), called on the library thread, runs fn(arg)
// once after everything ready in the loop's current iteration was
// dispatched, before the thread waits for more; repeated calls with the same
// fn and arg before then queue it once. zark_ice_cancel_batch_end(arg) drops
// what is queued with arg. Both only on the library thread (g_role_ice,
// which cb_recv and cb_recv_batch_done may take as held: they assert it).
using zark_ice_batch_end_fn = void (*)(void *arg);
void zark_ice_at_batch_end(zark_ice_batch_end_fn fn, void *arg) REQUIRES(g_role_ice);
void zark_ice_cancel_batch_end(void *arg) REQUIRES(g_role_ice);
// Whether the caller runs on the library thread (never starts it).
bool zark_ice_on_library_thread();
// Library thread: a number that changes each time the thread has waited for
// input; every datagram of one receive run sees the same one.
uint64_t zark_ice_receive_round() REQUIRES(g_role_ice);
// Runs fn on the library thread and waits for it (tests, tools); fn may
// assert g_role_ice.
void zark_ice_run_on_library_thread(const std::function<void()> &fn);
// Agents close asynchronously (their TURN allocations are given back
// first) and their last lines come after they have gone. Library thread:
// how many closes are under way.
int zark_ice_closes_under_way() REQUIRES(g_role_ice);
// Ends the library thread after the agents' closes under way have ended (at
// most a few seconds); not on the library thread. For the process's orderly
// end: afterwards no agent works any more.
void zark_ice_shutdown();

// Library log lines (libnice's and the adapter's own) with levels
// 0 verbose, 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
enum zark_ice_log_level : int {
  ZARK_ICE_LOG_VERBOSE = 0,
  ZARK_ICE_LOG_DEBUG = 1,
  ZARK_ICE_LOG_INFO = 2,
  ZARK_ICE_LOG_WARN = 3,
  ZARK_ICE_LOG_ERROR = 4,
  ZARK_ICE_LOG_FATAL = 5,
  ZARK_ICE_LOG_NONE = 6,
};
using zark_ice_log_cb = void (*)(int level, const char *message);

// Process-wide. Without a handler, lines go to standard error.
void zark_ice_set_log_handler(zark_ice_log_cb handler);
// Process-wide; lines below the level are dropped. Default: warning.
void zark_ice_set_log_level(int level);

}  // namespace vel

#endif
