/*
 * Pairing and candidate relay of the reference signalling server: which exit
 * nodes wait in which country, which client is paired with which of them,
 * and the candidates that each side of a session has posted.
 *
 * No I/O: the HTTP layer calls in from its worker threads and every public
 * method takes m_mutex. Time comes from an injected clock and session
 * identifiers from an injected source, so the rules are tested directly.
 *
 * Listener states (one per waiting POST /s/listen):
 *   waiting  -> reserved   a client's /c/connect/init picked it
 *   reserved -> paired     the client's /c/connect completed the pairing
 *   reserved -> waiting    no /c/connect within connect_wait
 *   waiting  -> expired    the poll limit passed (the listen is closed)
 *   any      -> forgotten  check_listener() handed out the pairing or the
 *                          expiry, or drop_listener() (connection gone)
 * Session states (one per identifier):
 *   pending_connect -> connected       /c/connect arrived
 *   pending_connect -> exit_node_gone  the reserved exit node went away
 *   every state     -> forgotten       connect_wait (pending, gone) or
 *                                      session_idle (connected) passed
 */
#ifndef VELZARK_SIGNAL_SESSION_REGISTRY_H
#define VELZARK_SIGNAL_SESSION_REGISTRY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vlck.h"

namespace vel {

using signal_time = std::chrono::steady_clock::time_point;
using signal_clock = std::function<signal_time()>;
using session_id_source = std::function<std::string()>;

// The country that a client asks for when its user chose none; it pairs
// with an exit node of that code when one waits, else with any exit node.
inline constexpr const char *kAnyCountry = "NN";

struct registry_limits {
  // Below the daemon's 600 s receive limit, so the server ends the poll.
  std::chrono::seconds poll_limit{300};
  // From /c/connect/init to /c/connect; each of the client's calls has a
  // 30 s receive limit, and they follow each other at once.
  std::chrono::seconds connect_wait{30};
  // Candidate phase: at most 31 fetches 2 s apart, then up to 60 s of ICE.
  std::chrono::seconds session_idle{180};
  std::size_t max_listeners = 256;
  // One address may hold only a few of the listener slots, so that a single
  // host cannot keep every other exit node out. An exit node runs one listen
  // at a time; a few exit nodes may share an address behind NAT.
  std::size_t max_listeners_per_origin = 4;
  std::size_t max_sessions = 4096;
  std::size_t max_candidates = 64;  // per side, "done" included
};

// What the exit node's listen reply carries (member `client`).
struct client_intro {
  std::string origin_ip;
  std::string local_ip;
  std::string local_description;
  std::string uuid;
};

// What the client's /c/connect/init reply carries (member `server`).
struct server_intro {
  std::string local_description;
  std::string uuid;
  std::string ip;
};

enum class add_status { ok, too_many, too_many_from_origin };
enum class listen_status { waiting, paired, expired, unknown };
enum class init_status { ok, no_exit_node, too_many_sessions, no_session_id };
enum class connect_status { ok, no_pending_init, exit_node_gone };
enum class post_status { ok, unknown_session, after_done, too_many };
enum class fetch_status { ok, unknown_session };
// Whose candidates: the exit node's (/s/candidate) or the client's.
enum class candidate_side { exit_node = 0, client = 1 };

class session_registry {
 public:
  session_registry(const registry_limits &limits, signal_clock clock,
                   session_id_source new_session_id);
  session_registry(const session_registry &) = delete;
  session_registry &operator=(const session_registry &) = delete;

  // An exit node starts waiting. wake is called (under the registry's lock;
  // it must be quick and must not call back) when the listener's state
  // changes towards an answer. ok: *id names the new listener. too_many:
  // max_listeners already wait; too_many_from_origin: origin_ip already
  // holds max_listeners_per_origin of them.
  add_status add_listener(const std::string &country, const std::string &origin_ip,
                          const std::string &description, std::function<void()> wake,
                          std::uint64_t *id);
  // paired: *intro is filled and the listener is forgotten. expired: the
  // poll limit passed and the listener is forgotten. waiting: *remaining
  // (when given) tells how long until the poll limit.
  listen_status check_listener(std::uint64_t id, client_intro *intro,
                               std::chrono::milliseconds *remaining = nullptr);
  // The listen's connection is gone (or the handler leaves for any reason).
  // Harmless for an id already forgotten.
  void drop_listener(std::uint64_t id);

  // A client asks for an exit node of a country (already upper-case).
  init_status connect_init(const std::string &country, const std::string &client_origin,
                           server_intro *out);
  // The client's second call: matched to its oldest pending init by origin
  // address and country, since the request carries no session identifier.
  connect_status connect(const std::string &country, const std::string &client_origin,
                         const std::string &local_ip, const std::string &description,
                         std::string *uuid);

  post_status post_candidate(candidate_side from, const std::string &uuid, const std::string &sdp);
  // Offers the candidates of side `of` not yet fetched, in order, to take();
  // stops at the first one that take() refuses, which is offered again at
  // the next fetch.
  fetch_status fetch_candidates(candidate_side of, const std::string &uuid,
                                const std::function<bool(const std::string &)> &take);

  // Countries with at least one waiting exit node, sorted, each once.
  std::vector<std::string> countries();

  std::size_t listener_count();
  std::size_t session_count();

 private:
  enum class listener_state { waiting, reserved, paired };
  enum class session_state { pending_connect, connected, exit_node_gone };

  struct listener {
    std::string country;
    std::string origin_ip;
    std::string description;
    signal_time since;
    signal_time deadline;
    listener_state state = listener_state::waiting;
    std::string uuid;    // reserved, paired
    client_intro intro;  // paired
    std::function<void()> wake;
  };

  struct candidate_list {
    std::vector<std::string> lines;
    std::size_t fetched = 0;
    bool done = false;
  };

  struct session {
    session_state state = session_state::pending_connect;
    std::uint64_t listener_id = 0;
    std::string country;  // as the client asked for it
    std::string client_origin;
    signal_time created;
    signal_time last_activity;
    candidate_list candidates[2];  // indexed by candidate_side
  };

  void sweep_locked(signal_time now) REQUIRES(m_mutex);
  std::optional<std::uint64_t> pick_listener_locked(const std::string &country,
                                                    const std::string &client_origin,
                                                    signal_time now) REQUIRES(m_mutex);
  void unqueue_locked(std::uint64_t id, const listener &l) REQUIRES(m_mutex);
  void requeue_locked(std::uint64_t id, const listener &l) REQUIRES(m_mutex);
  std::string new_unique_id_locked() REQUIRES(m_mutex);

  const registry_limits m_limits;
  const signal_clock m_clock;
  const session_id_source m_new_session_id;

  vlck_mutex m_mutex;
  std::uint64_t m_next_listener_id GUARDED_BY(m_mutex) = 1;
  std::unordered_map<std::uint64_t, listener> m_listeners GUARDED_BY(m_mutex);
  // Waiting listeners of each country, longest waiting first.
  std::map<std::string, std::deque<std::uint64_t>> m_waiting GUARDED_BY(m_mutex);
  std::unordered_map<std::string, session> m_sessions GUARDED_BY(m_mutex);
  std::optional<signal_time> m_last_sweep GUARDED_BY(m_mutex);
};

}  // namespace vel

#endif
