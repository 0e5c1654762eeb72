/*
 * zark_peer_juice: one peer connection: its ICE agent and the signalling
 * calls that carry descriptions and candidates between a client and an exit
 * node. Owned by one peer server or one peer client for one session.
 *
 * Signalling half (zark_peer_juice_signal.cc): every call is one HTTPS
 * request on its own connection to m_api_server; results are 0, -1 after a
 * log line, or -2 for the one outcome each call names.
 *   exit node: set_agent, listen_peer, start_candidate_exchange, gather,
 *              send_s_candidate from the callbacks, wait for completed
 *   client:    set_agent, connect_peer, connect_peer_post,
 *              start_candidate_exchange, gather, send_c_candidate from the
 *              callbacks, wait for completed
 * ICE half (zark_peer_juice.cc): the agent, descriptions, remote candidates,
 * state, the send gate and sending.
 * Data channel (zark_peer_juice_chan.cc): every datagram that leaves or
 * enters the ICE connection, for both roles, passes through here and its
 * zark_chan. Our description carries one extra attribute line with a fresh
 * X25519 key (zark_chan_keys.h); when the peer's carries one too, the
 * channel is encrypted, otherwise it is the published plain form.
 * start_channel decides before the connection carries packets.
 *
 * Connection states (the agent's): 0 disconnected, 1 gathering,
 * 2 connecting, 3 connected, 4 completed, 5 failed. Only completed counts;
 * the role then calls set_ready() once, and packets flow from then on.
 *
 * Sending a run of packets: a data thread that has several packets at hand
 * (it read its TUN device until it was empty) gives them to send_batch (or
 * send_batch_when_ready) at once: one library call per 64 datagrams instead
 * of one per packet, each packet still its own datagram on the wire.
 * Receiving a run: set_recv_batch_done names a callback that follows the
 * last cb_recv of each run of received datagrams, for consumers that wake
 * their own thread once per run instead of once per packet.
 *
 * Threads: a session's calls run on the role's thread (set-up, listen or
 * connect, waiting), on the exchange thread (fetches, remote candidates) and
 * on the ICE library's thread (g_role_ice: candidate posts from the
 * callbacks, received packets and their batch end, so the role's cb_recv and
 * batch-end callbacks may assert that role). They share m_uuid, written before the other
 * two threads start, and the agent, whose calls are thread-safe. Sends come
 * from the roles' data threads and read m_ready without a lock. Set-up
 * (set_api_server, set_route_del_host, set_recv_batch_done) happens before
 * set_agent.
 */
#ifndef ZARK_PEER_JUICE_H
#define ZARK_PEER_JUICE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zark_chan.h"
#include "zark_chan_keys.h"
#include "zark_ice.h"
#include "zark_log_throttle.h"
#include "zark_peer_juice_exchange.h"

struct vtc_handle;

namespace vel {

// Which side of the signalling protocol a connection plays.
enum class zark_peer_role { exit_node, client };

class zark_peer_juice {
 public:
  // Reply bodies of the signalling server are at most this long.
  static constexpr size_t k_reply_max = 4096;
  // Receive limits of the calls, in seconds; connecting takes at most 10.
  static constexpr int k_connect_limit = 10;
  static constexpr int k_config_limit = 30;
  static constexpr int k_listen_limit = 600;
  static constexpr int k_connect_call_limit = 30;
  static constexpr int k_candidate_limit = 60;

  // stop: the owner's (none by default). A signalling call waiting for its
  // reply gives up once a stop is requested, so an owner that stops is never
  // held up by the signalling server.
  explicit zark_peer_juice(std::stop_token stop = {});
  // Destroys the agent first: no callback runs once this has returned.
  ~zark_peer_juice();
  zark_peer_juice(const zark_peer_juice &) = delete;
  zark_peer_juice &operator=(const zark_peer_juice &) = delete;

  /* ---- Signalling ----------------------------------------------------- */

  // GET /s/agent_config, then makes the agent with those STUN and TURN
  // servers, these callbacks and user_ptr; removes any host route for the
  // TURN host. 0 or -1.
  int set_agent(zark_ice_cb_state_changed cb_state_changed, zark_ice_cb_candidate cb_candidate,
                zark_ice_cb_gathering_done cb_gathering_done, zark_ice_cb_recv cb_recv,
                void *user_ptr);
  // Exit node: the long poll POST /s/listen. 0 when a client was assigned,
  // -2 when the server closed the connection without a reply, -1 otherwise.
  int listen_peer();
  // Client: POST /c/connect/init. 0 or -1.
  int connect_peer(const std::string &country);
  // Client: POST /c/connect with the client's description. 0 or -1.
  int connect_peer_post(const std::string &country, const std::string &local_ip);
  // One local candidate line, or "done". 0 or -1.
  int send_s_candidate(const std::string &sdp);
  int send_c_candidate(const std::string &sdp);
  // One fetch of the peer's candidates: the number added, -2 when "done"
  // came (those before it stay added), -1 when the call failed.
  int get_c_candidate(bool ipv6);
  int get_s_candidate();
  // 0 when an exit node takes the fetched client line, else -1 (logged).
  int check_candidate_sdp(const std::string &sdp, bool ipv6);

  // Starts the candidate exchange on a thread of its own, fetching with
  // get_c_candidate(ipv6) (exit node) or get_s_candidate (client) until done.
  // It then tells the agent that the remote candidates are complete and logs
  // its summary on role_log; an exit node that stops skips both. stopping is
  // tested before every poll and during the pauses. The exchange uses this
  // object: join it (or destroy it) before destroying this object.
  std::unique_ptr<zark_candidate_exchange> start_candidate_exchange(zark_peer_role role, bool ipv6,
                                                                    std::function<bool()> stopping,
                                                                    struct vtc_handle *role_log);
  // The same with hooks of the caller's (tests).
  std::unique_ptr<zark_candidate_exchange> start_candidate_exchange(zark_peer_role role,
                                                                    zark_exchange_hooks hooks,
                                                                    struct vtc_handle *role_log);

  /* ---- ICE -------------------------------------------------------------- */

  // The agent's description; the agent must exist.
  std::string get_local_description();
  // 0, or -1 (logged) when the agent refuses the description.
  int set_remote_description(const std::string &sdp);
  // Starts gathering; candidates and the end come through the callbacks.
  int gather();
  void add_remote_candidate(const std::string &sdp);
  void remote_gathering_done();
  // The agent's state (zark_ice_state); disconnected without an agent.
  int state() const;
  // One packet, as one datagram (sealed first on an encrypted channel). 0,
  // or -1 after "VELEC_00045: juice_send() failed: ..." (or VELEC_00406).
  int send(const char *data, int len);
  // The send gate: refuses with "Not ready to send yet." (level 2, on the
  // role's log) and -1 until set_ready(), then sends.
  int send_when_ready(struct vtc_handle *role_log, const char *data, int len);
  // count packets in order, each one datagram as send() would send it, with
  // one library call per k_zark_ice_send_batch_max. Returns how many were
  // sent; when fewer than count (a full socket buffer drops the rest, as it
  // drops a single send), one "VELEC_00045: juice_send() failed: ..." line
  // names the first packet left out. -1 (logged) when the agent refused the
  // batch as a whole (no agent, not completed, a packet too large).
  int send_batch(const zark_packet *datagrams, int count);
  // The send gate of send_when_ready, then send_batch.
  int send_batch_when_ready(struct vtc_handle *role_log, const zark_packet *datagrams, int count);
  void log_selected_pair();

  /* ---- Data channel ----------------------------------------------------- */

  // Once the peer's description and the session identifier are known and
  // before gathering: an encrypted channel when both descriptions carry a
  // key, else plain (the client then warns that the tunnel is not
  // encrypted). 0, or -1 (logged) when the peer's key is unusable: such a
  // peer would not understand plain packets, so there is no connection.
  int start_channel(zark_peer_role role);
  bool encrypted() const { return m_chan.encrypted(); }
  // Before start_channel: whether this side's description (once taken) and
  // the peer's carry a key, the two things that make the channel encrypted.
  bool offers_key() const { return m_keypair != nullptr; }
  bool peer_offers_key() const { return m_remote_key.has_value(); }
  zark_chan::counts dropped() const { return m_chan.dropped(); }

  void set_ready() { m_ready.store(true, std::memory_order_release); }
  bool ready() const { return m_ready.load(std::memory_order_acquire); }

  /* ---- What the session learnt ------------------------------------------ */

  const std::string &uuid() const { return m_uuid; }
  const std::string &peer_local_ip() const { return m_peer_local_ip; }
  uint32_t peer_local_addr() const { return m_peer_local_addr; }
  const std::string &peer_origin_ip() const { return m_peer_origin_ip; }
  const std::string &peer_ip() const { return m_peer_ip; }
  const std::string &turn_host() const { return m_turn_host; }
  const std::string &local_description() const { return m_local_description; }
  const std::string &remote_description() const { return m_remote_description; }
  const zark_ice_config &config() const { return m_config; }
  vtc_handle *log() const { return m_log; }

  /* ---- Set-up before set_agent (tests, tools) ---------------------------- */

  // "host:port" of the signalling server; ZARK_SIGNAL_SERVER by default.
  void set_api_server(std::string host_port) { m_api_server = std::move(host_port); }
  const std::string &api_server() const { return m_api_server; }
  // What removes a host route (route_del_host through the command
  // controller by default).
  void set_route_del_host(std::function<void(const std::string &)> fn) {
    m_route_del_host = std::move(fn);
  }
  // Called on the ICE library's thread after the last cb_recv of each run
  // of received datagrams, with set_agent's user_ptr; none by default.
  void set_recv_batch_done(zark_ice_cb_recv_batch_done cb) { m_recv_batch_done = cb; }
  // Whether our description announces a key (true by default). Off, this
  // side speaks exactly the published protocol (tools, tests).
  void set_offer_key(bool offer) { m_offer_key = offer; }
  // Changes the agent's settings right before it is made (tests: host
  // candidates on loopback only).
  void set_agent_adjust(std::function<void(zark_ice_config &)> fn) {
    m_agent_adjust = std::move(fn);
  }

 private:
  // Tests reach the channel and the plain send to forge what a peer or a
  // stranger on the path could put on the wire.
  friend struct zark_peer_juice_test_access;
  struct reply;
  // One request; fills r. The VHTTPS result (0 or -1).
  int request(bool post, const char *url, const std::string &body, int io_limit, reply *r);
  // A POST whose reply must be status 200: 0, or -1 after logging the failed
  // call (as VELEC_<failure_code>) or the other status.
  int post_expecting_ok(const char *url, const std::string &body, int io_limit, int failure_code,
                        reply *r);
  // The JSON body of a call, or -1 after a log line.
  int make_body(const char *url, const std::map<std::string, std::string> &members,
                std::string *body);
  // side: "server" or "client"; failure_code: the number of its
  // "VHTTP_post() failed" line.
  int post_candidate(const char *url, const std::string &sdp, const char *side, int failure_code);
  // check: judge every line with check_candidate_sdp first (exit node).
  int fetch_candidates(const char *url, int failure_code, bool check, bool ipv6);
  // Makes the agent from m_config. 0 or -1 (logged).
  int create_agent();

  // The agent's callbacks: each hands on to the role's with its user_ptr;
  // on_recv opens an encrypted datagram first.
  static void on_state_changed(zark_ice_agent *agent, int state, void *user);
  static void on_candidate(zark_ice_agent *agent, const char *sdp, void *user);
  static void on_gathering_done(zark_ice_agent *agent, void *user);
  static void on_recv(zark_ice_agent *agent, const char *data, size_t size, void *user);
  static void on_recv_batch_done(zark_ice_agent *agent, void *user);
  // One datagram from the peer.
  void receive(zark_ice_agent *agent, const char *data, size_t size) REQUIRES(g_role_ice);
  // Plain sends, as the published protocol has them.
  int send_datagram(const char *data, int len);
  int send_datagrams(const zark_packet *datagrams, int count);
  // Encrypted: seals the packets, then sends them as above.
  int send_sealed(const zark_packet *datagrams, int count);
  // The client's tunnel address for the throttle's key (0 on a client).
  uint32_t throttle_key() const { return m_peer_local_addr; }

  std::string m_api_server;
  std::stop_token m_stop;
  std::string m_uuid;
  std::string m_peer_local_ip;
  uint32_t m_peer_local_addr = 0;
  std::string m_peer_origin_ip;
  std::string m_peer_ip;

  std::atomic<bool> m_ready{false};
  struct vtc_handle *m_log;
  zark_ice_config m_config;  // holds the one TURN server record
  std::string m_turn_host;
  std::string m_local_description;
  std::string m_remote_description;
  std::function<void(const std::string &)> m_route_del_host;
  zark_ice_cb_recv_batch_done m_recv_batch_done = nullptr;

  std::function<void(zark_ice_config &)> m_agent_adjust;
  bool m_offer_key = true;
  // Own key pair from the first description until start_channel, which
  // wipes it; the peer's public key once its description came.
  std::unique_ptr<zark_chan_keypair> m_keypair;
  std::optional<zark_chan_pub> m_remote_key;
  zark_chan m_chan;
  // The packet of the datagram being opened: sized by start_channel before
  // any datagram can come, then the library thread's alone.
  std::vector<uint8_t> m_rx_packet;
  // A peer (or anyone who learnt the pair's addresses) can make every
  // datagram fail; one line a second says so.
  zark_log_throttle m_drop_log;
  // Last member: destroyed first, so no callback outlives the rest.
  std::unique_ptr<zark_ice_agent> m_agent;
};

// What VELZARK_CHANNEL asks of the daemon's sessions. "plain": its
// descriptions announce no key, so every channel stays in the published plain
// form (the tunnel benchmark measures two daemons plain beside encrypted).
// Unset or empty: the usual channel, encrypted when the peer announces a key
// too. Any other value is unknown and changes nothing.
enum class zark_channel_env { usual, plain, unknown };
zark_channel_env zark_channel_env_parse(const char *value);
// Whether this process's sessions announce a key. VELZARK_CHANNEL is read at
// the first call, the daemon's first session at start-up; an unknown value is
// logged then to log, once. Tools and tests choose with set_offer_key.
bool zark_channel_env_offers_key(struct vtc_handle *log);

// Destroys the session that owner holds while owner still points at it:
// the agent, destroyed first, waits out a callback that is running, and
// such a callback may reach the session through the owner's pointer.
// (unique_ptr::reset clears the pointer before it destroys.)
inline void zark_peer_juice_destroy(std::unique_ptr<zark_peer_juice> &owner) {
  delete owner.get();
  (void)owner.release();
}

}  // namespace vel

#endif
