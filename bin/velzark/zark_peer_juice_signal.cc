/*
 * zark_peer_juice: the signalling half of a peer connection: the HTTPS calls
 * to the signalling server and the candidate exchange (see zark_peer_juice.h
 * for the order of calls of each role).
 * Threads: set_agent, listen_peer, connect_peer and connect_peer_post run on
 * the role's thread; the fetches on the exchange thread; the candidate posts
 * on the ICE library's thread (from the role's callbacks).
 */
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "vas.h"
#include "vhttps.h"
#include "vprintable.h"
#include "vtc_log.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_msg.h"
#include "zark_tunnel_plan.h"

namespace vel {

namespace {

constexpr const char *k_json_header = "Content-Type: application/json\r\n";
// Any other status counts as a failure, other 2xx codes included: a 204 makes the caller return
// -1.
constexpr int k_status_ok = 200;
// How often a pause between two polls looks at the owner's stop flag.
constexpr auto k_pause_slice = std::chrono::milliseconds(100);

// The pause between two polls of the exchange; ends early on a stop.
void pause_unless_stopping(const std::function<bool()> &stopping, std::chrono::milliseconds pause) {
  // The deadline is fixed once, so late wake-ups do not add up: a 250 ms pause sleeps about 100,
  // 100 and 50 ms. The steady clock keeps changes of the system time out of it.
  const auto end = std::chrono::steady_clock::now() + pause;
  // The stop flag is read before each slice, so a stop already set returns without sleeping and a
  // later one is seen after about one slice.
  for (auto now = std::chrono::steady_clock::now(); !stopping() && now < end;
       now = std::chrono::steady_clock::now())
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(k_pause_slice, end - now));
}

}  // namespace

// What one call brought back. Status and body are filled only when the transfer succeeded;
// stop_reason is filled on failure too.
struct zark_peer_juice::reply {
  int status = 0;
  std::string body;
  int stop_reason = VHTTPS_STOP_NONE;
};

// Makes one blocking call and returns the transport's result. An HTTP error status still gives 0,
// so callers must test r->status themselves. For a GET the body argument is ignored.
int zark_peer_juice::request(bool post, const char *url, const std::string &body, int io_limit,
                             reply *r) {
  // One byte more than the server may send, so the body can end in a zero.
  std::vector<char> area(k_reply_max + 1, '\0');
  // Holds the room in the buffer before the call and is read afterwards as the length of the body.
  size_t len = k_reply_max;
  vhttps_arg arg;
  vhttps_arg_init(&arg);
  arg.host_port = m_api_server.c_str();
  arg.url = url;
  arg.resp_buf = area.data();
  arg.resp_buflen = &len;
  arg.conn_timeout = k_connect_limit;
  arg.io_timeout = io_limit;
  arg.stop = m_stop;
  if (post) {
    arg.headers = k_json_header;
    // Passed without a length, as a zero-terminated string. JSON escapes zero bytes inside values,
    // so none can cut the text short.
    arg.body = body.c_str();
  }
  int rc = post ? VHTTPS_post(m_log, &arg) : VHTTPS_get(m_log, &arg);
  // Copied before the result is tested, because listen_peer needs it precisely when the call
  // failed.
  r->stop_reason = arg.stop_reason;
  if (rc != 0) return rc;
  r->status = arg.resp_code;
  r->body.assign(area.data(), len);
  return 0;
}

// Folds a failed transfer and a status other than 200 into -1, each with its own log line.
// failure_code is the number of the first: 37 is logged as VELEC_00037. On 0 the body stays in r
// for callers that parse it.
int zark_peer_juice::post_expecting_ok(const char *url, const std::string &body, int io_limit,
                                       int failure_code, reply *r) {
  int rc = request(true, url, body, io_limit, r);
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_%05d: VHTTP_post() failed: %d", failure_code, rc);
    return -1;
  }
  if (r->status != k_status_ok) {
    vtc_log(m_log, 0, "VELEC_00231: %s returned status %d", url, r->status);
    return -1;
  }
  return 0;
}

// On -1 nothing has been sent, and callers give up. The log names only the URL, as the refused
// value is not printable text.
int zark_peer_juice::make_body(const char *url, const std::map<std::string, std::string> &members,
                               std::string *body) {
  if (zark_signal_body(members, body) != 0) {
    vtc_log(m_log, 0, "VELEC_00232: Request to %s not sent: a value is not UTF-8 text", url);
    return -1;
  }
  return 0;
}

// Must succeed before the calls that send or set a description, as it creates the agent. The reply
// is parsed completely before any member changes, so a failed fetch or a malformed reply leaves
// m_config and m_turn_host as they were.
int zark_peer_juice::set_agent(zark_ice_cb_state_changed cb_state_changed,
                               zark_ice_cb_candidate cb_candidate,
                               zark_ice_cb_gathering_done cb_gathering_done,
                               zark_ice_cb_recv cb_recv, void *user_ptr) {
  const char *url = "/s/agent_config";
  reply r;
  int rc = request(false, url, {}, k_config_limit, &r);
  if (rc != 0) {
    vtc_log(m_log, 1, "VELEC_00052: VHTTP_get() failed: %d", rc);
    return -1;
  }
  if (r.status != k_status_ok) {
    vtc_log(m_log, 1, "VELEC_00134: VHTTP_get() returns %d", r.status);
    return -1;
  }
  zark_agent_config_reply cfg;
  std::string why = zark_parse_agent_config(r.body, &cfg);
  if (!why.empty()) {
    vtc_log(m_log, 0, "VELEC_00230: Malformed reply to %s: %s", url, why.c_str());
    return -1;
  }
  vtc_log(m_log, 2, "Using STUN server: %s:%hu", VPRINTABLE(cfg.stun_host).c_str(), cfg.stun_port);

  // Copied rather than moved, since cfg.turn_host is read again for m_config below.
  m_turn_host = cfg.turn_host;
  m_config = zark_ice_config{};
  m_config.stun_server_host = cfg.stun_host;
  m_config.stun_server_port = cfg.stun_port;
  // Exactly one TURN server, also when its host is empty. Its user name and
  // password live here only and are never logged.
  m_config.turn_server.host = cfg.turn_host;
  m_config.turn_server.port = cfg.turn_port;
  m_config.turn_server.username = std::move(cfg.turn_username);
  m_config.turn_server.password = std::move(cfg.turn_password);
  m_config.cb_state_changed = cb_state_changed;
  m_config.cb_candidate = cb_candidate;
  m_config.cb_gathering_done = cb_gathering_done;
  m_config.cb_recv = cb_recv;
  // Handed back to the callbacks, which cast it to their owner; zark_peer_server passes itself. It
  // must therefore outlive the agent.
  m_config.user_ptr = user_ptr;
  // A candidate on the client's own tunnel device would send the peer
  // traffic into the tunnel it is meant to carry.
  m_config.excluded_interface_prefixes = {k_zark_tun_name_prefix};
  if (create_agent() != 0) return -1;
  // Relayed traffic must reach the TURN server by the normal routes.
  if (!m_turn_host.empty()) m_route_del_host(m_turn_host);
  return 0;
}

// Posts the local description and waits for a client. Returns 0 with the peer's data stored, -2
// when the call ended with VHTTPS_STOP_CLOSED, which is not logged here, and -1 for everything
// else.
int zark_peer_juice::listen_peer() {
  const char *url = "/s/listen";
  std::string body;
  if (make_body(url, {{"local_description", get_local_description()}}, &body) != 0) return -1;
  reply r;
  int rc = request(true, url, body, k_listen_limit, &r);
  if (rc != 0) {
    // Tested first, so that a requested stop gives a silent -1 and is neither logged as an error
    // nor taken for -2.
    if (m_stop.stop_requested()) return -1;
    if (r.stop_reason == VHTTPS_STOP_CLOSED) return -2;
    vtc_log(m_log, 0, "VELEC_00036: VHTTP_post() failed: %d", rc);
    return -1;
  }
  if (r.status != k_status_ok) {
    vtc_log(m_log, 0, "VELEC_00231: %s returned status %d", url, r.status);
    return -1;
  }
  zark_listen_reply client;
  std::string why = zark_parse_listen(r.body, &client);
  if (!why.empty()) {
    vtc_log(m_log, 0, "VELEC_00230: Malformed reply to %s: %s", url, why.c_str());
    return -1;
  }
  m_peer_origin_ip = std::move(client.origin_ip);
  m_peer_local_ip = std::move(client.local_ip);
  // Kept in network byte order: zark_peer_server compares it directly with the source bytes of
  // packets, but converts it with ntohl for its range check.
  m_peer_local_addr = client.local_addr;
  if (set_remote_description(client.local_description) != 0) return -1;
  // Each later candidate post and fetch carries this uuid, so the exchange may start only after
  // this call has succeeded.
  m_uuid = std::move(client.uuid);
  return 0;
}

// The client's first step: sends only the country and takes over the exit node's description, uuid
// and address. The client's own description follows in connect_peer_post.
int zark_peer_juice::connect_peer(const std::string &country) {
  const char *url = "/c/connect/init";
  std::string body;
  if (make_body(url, {{"country_code", country}}, &body) != 0) return -1;
  reply r;
  int rc = request(true, url, body, k_connect_call_limit, &r);
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00038: VHTTP_get() failed: %d", rc);
    return -1;
  }
  if (r.status != k_status_ok) {
    vtc_log(m_log, 0, "VELEC_00066: VHTTP_get() failed: %d %s", r.status,
            VPRINTABLE(r.body).c_str());
    return -1;
  }
  zark_connect_init_reply server;
  std::string why = zark_parse_connect_init(r.body, &server);
  if (!why.empty()) {
    vtc_log(m_log, 0, "VELEC_00230: Malformed reply to %s: %s", url, why.c_str());
    return -1;
  }
  if (set_remote_description(server.local_description) != 0) return -1;
  m_uuid = std::move(server.uuid);
  m_peer_ip = std::move(server.ip);
  vtc_log(m_log, 2, "Peer IP: %s", VPRINTABLE(m_peer_ip).c_str());
  // Until the tunnel stands the exit node must be reached by the normal routes.
  if (!m_peer_ip.empty()) m_route_del_host(m_peer_ip);
  return 0;
}

// Only the status of the reply matters here; its body is dropped.
int zark_peer_juice::connect_peer_post(const std::string &country, const std::string &local_ip) {
  const char *url = "/c/connect";
  std::string body;
  if (make_body(url,
                {{"country_code", country},
                 {"local_description", get_local_description()},
                 {"local_ip", local_ip}},
                &body) != 0)
    return -1;
  reply r;
  return post_expecting_ok(url, body, k_connect_call_limit, 37, &r);
}

// sdp is a candidate line or the closing "done"; both travel in the same member. side serves only
// the log. m_uuid must already be set by listen_peer or connect_peer.
int zark_peer_juice::post_candidate(const char *url, const std::string &sdp, const char *side,
                                    int failure_code) {
  vtc_log(m_log, 2, "Sending the %s candidate: %s", side, sdp.c_str());
  std::string body;
  if (make_body(url, {{"sdp", sdp}, {"uuid", m_uuid}}, &body) != 0) return -1;
  reply r;
  return post_expecting_ok(url, body, k_candidate_limit, failure_code, &r);
}

// The callbacks of zark_peer_server ignore the result, so a failed post is logged but not
// repeated.
int zark_peer_juice::send_s_candidate(const std::string &sdp) {
  return post_candidate("/s/candidate", sdp, "server", 39);
}

int zark_peer_juice::send_c_candidate(const std::string &sdp) {
  return post_candidate("/c/candidate", sdp, "client", 40);
}

// Turns the verdict into 0 (add) or -1 (skip this line). With ipv6 false, "a=candidate:1 1 UDP 100
// fe80::1 4000 typ host" has enough tokens, but its fifth is an IPv6 address, so it is dropped.
int zark_peer_juice::check_candidate_sdp(const std::string &sdp, bool ipv6) {
  std::string shown = VPRINTABLE(sdp);
  switch (zark_judge_candidate_sdp(sdp, ipv6)) {
    case zark_candidate_verdict::ok:
      return 0;
    case zark_candidate_verdict::too_few_tokens:
      vtc_log(m_log, 0, "VELEC_00041: Too small tokens for candidate sdp: %s", shown.c_str());
      return -1;
    case zark_candidate_verdict::not_a_candidate:
      vtc_log(m_log, 0, "VELEC_00042: Invalid candidate sdp: %s", shown.c_str());
      return -1;
    case zark_candidate_verdict::ipv6_disabled:
      vtc_log(m_log, 1, "VELEC_00135: No IPv6 enabled.  Dropping the candidate: %s", shown.c_str());
      return -1;
  }
  // Every named verdict has returned above; any other value counts as a refusal.
  return -1;
}

// One poll, with the results zark_exchange_poll expects. With check on, two good lines and a bad
// one give 2; a good line followed by "done" gives -2. If all lines are refused the result is 0,
// which counts as a quiet poll.
int zark_peer_juice::fetch_candidates(const char *url, int failure_code, bool check, bool ipv6) {
  std::string body;
  if (make_body(url, {{"uuid", m_uuid}}, &body) != 0) return -1;
  reply r;
  if (post_expecting_ok(url, body, k_candidate_limit, failure_code, &r) != 0) return -1;
  std::vector<std::string> lines;
  std::string why = zark_parse_candidate_list(r.body, &lines);
  if (!why.empty()) {
    vtc_log(m_log, 0, "VELEC_00230: Malformed reply to %s: %s", url, why.c_str());
    return -1;
  }
  int added = 0;
  for (const std::string &line : lines) {
    // Must come before the check, which would refuse "done" for having a single token. Lines after
    // it are not looked at.
    if (line == k_candidates_done) return -2;  // those before it stay added
    if (check && check_candidate_sdp(line, ipv6) != 0) continue;
    vtc_log(m_log, 2, "Adding the remote candidate: %s", VPRINTABLE(line).c_str());
    add_remote_candidate(line);
    ++added;
  }
  return added;
}

int zark_peer_juice::get_c_candidate(bool ipv6) {
  return fetch_candidates("/c/candidate/fetch", 43, true, ipv6);
}

int zark_peer_juice::get_s_candidate() {
  // The client takes every line of the exit node, IPv6 ones too.
  return fetch_candidates("/s/candidate/fetch", 44, false, true);
}

// The hooks keep a pointer to this object, so the returned exchange must be joined before the
// object goes; zark_peer_server's destructor resets them in that order.
std::unique_ptr<zark_candidate_exchange> zark_peer_juice::start_candidate_exchange(
    zark_peer_role role, bool ipv6, std::function<bool()> stopping, struct vtc_handle *role_log) {
  // Calling an empty function would throw on the exchange thread, where nothing catches it.
  AN(stopping);
  zark_exchange_hooks hooks;
  if (role == zark_peer_role::exit_node)
    hooks.fetch = [this, ipv6] { return get_c_candidate(ipv6); };
  else
    hooks.fetch = [this] { return get_s_candidate(); };
  // Takes its own copy of stopping, so it has to be built before the move below empties the
  // original.
  hooks.pause = [stopping](std::chrono::milliseconds pause) {
    pause_unless_stopping(stopping, pause);
  };
  hooks.stopping = std::move(stopping);
  return start_candidate_exchange(role, std::move(hooks), role_log);
}

// The thread starts inside the constructor, so polls may run before this returns. role_log is kept
// as a bare pointer and must stay open until the exchange is joined.
std::unique_ptr<zark_candidate_exchange> zark_peer_juice::start_candidate_exchange(
    zark_peer_role role, zark_exchange_hooks hooks, struct vtc_handle *role_log) {
  AN(role_log);
  auto finish = [this, role, role_log](const zark_exchange_counters &c) {
    // A stopping exit node drops the negotiation at once.
    if (c.stopped && role == zark_peer_role::exit_node) return;
    // Reached after "done", after a long quiet, at the poll limit, and also when a client is
    // stopping.
    remote_gathering_done();
    // If the first poll brings candidates, the next two nothing and the fourth "done", this shows
    // zero 2 try 3 done 1, as the last poll is followed by no pause.
    vtc_log(role_log, 2, "Completed to gather the candidates. (zero %d try %d done %d)", c.zero,
            c.tries, c.done);
  };
  return std::make_unique<zark_candidate_exchange>(std::move(hooks), std::move(finish));
}

}  // namespace vel
