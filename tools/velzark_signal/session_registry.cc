/*
 * Pairing and candidate relay of the reference signalling server (see the
 * header for the states). Runs on the HTTP worker threads; every public
 * method holds m_mutex for its whole length and does no I/O.
 */
#include "session_registry.h"

#include <algorithm>
#include <utility>

namespace vel {

namespace {

// Expiry needs no finer grain than this; sweeping on every call would cost
// every waiting exit node a walk over all sessions each time it checks.
constexpr std::chrono::seconds kSweepInterval{1};

// A fresh identifier that collides with a live one is drawn again, a few
// times at most.
constexpr int kSessionIdTries = 8;

std::chrono::milliseconds until(signal_time now, signal_time deadline) {
  if (deadline <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

session_registry::session_registry(const registry_limits &limits, signal_clock clock,
                                   session_id_source new_session_id)
    : m_limits(limits), m_clock(std::move(clock)), m_new_session_id(std::move(new_session_id)) {}

add_status session_registry::add_listener(const std::string &country, const std::string &origin_ip,
                                          const std::string &description,
                                          std::function<void()> wake, std::uint64_t *id_out) {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  if (m_listeners.size() >= m_limits.max_listeners) return add_status::too_many;
  // A scan is enough: there are at most max_listeners entries.
  std::size_t from_origin =
      std::count_if(m_listeners.begin(), m_listeners.end(),
                    [&](const auto &e) { return e.second.origin_ip == origin_ip; });
  if (from_origin >= m_limits.max_listeners_per_origin) return add_status::too_many_from_origin;
  std::uint64_t id = m_next_listener_id++;
  listener l;
  l.country = country;
  l.origin_ip = origin_ip;
  l.description = description;
  l.since = now;
  l.deadline = now + m_limits.poll_limit;
  l.wake = std::move(wake);
  m_waiting[country].push_back(id);
  m_listeners.emplace(id, std::move(l));
  *id_out = id;
  return add_status::ok;
}

listen_status session_registry::check_listener(std::uint64_t id, client_intro *intro,
                                               std::chrono::milliseconds *remaining) {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  auto it = m_listeners.find(id);
  if (it == m_listeners.end()) return listen_status::unknown;
  listener &l = it->second;
  switch (l.state) {
    case listener_state::paired:
      *intro = std::move(l.intro);
      m_listeners.erase(it);
      return listen_status::paired;
    case listener_state::waiting:
      if (now >= l.deadline) {
        unqueue_locked(id, l);
        m_listeners.erase(it);
        return listen_status::expired;
      }
      break;
    case listener_state::reserved:
      // Its client is between the two connect calls; the poll limit waits
      // until that ends one way or the other.
      break;
  }
  if (remaining)
    *remaining =
        until(now, l.state == listener_state::reserved ? now + m_limits.connect_wait : l.deadline);
  return listen_status::waiting;
}

void session_registry::drop_listener(std::uint64_t id) {
  vlck_guard lock(m_mutex);
  auto it = m_listeners.find(id);
  if (it == m_listeners.end()) return;
  listener &l = it->second;
  switch (l.state) {
    case listener_state::waiting:
      unqueue_locked(id, l);
      break;
    case listener_state::reserved: {
      // The client already holds this exit node's description; its
      // /c/connect must learn that nobody will answer.
      auto s = m_sessions.find(l.uuid);
      if (s != m_sessions.end()) s->second.state = session_state::exit_node_gone;
      break;
    }
    case listener_state::paired:
      // The pairing never reached the exit node: the session is dead, and
      // the client's fetches are better told so than left empty.
      m_sessions.erase(l.uuid);
      break;
  }
  m_listeners.erase(it);
}

init_status session_registry::connect_init(const std::string &country,
                                           const std::string &client_origin, server_intro *out) {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  if (m_sessions.size() >= m_limits.max_sessions) return init_status::too_many_sessions;
  std::optional<std::uint64_t> id = pick_listener_locked(country, client_origin, now);
  if (!id) return init_status::no_exit_node;
  std::string uuid = new_unique_id_locked();
  if (uuid.empty()) return init_status::no_session_id;

  listener &l = m_listeners.at(*id);
  unqueue_locked(*id, l);
  l.state = listener_state::reserved;
  l.uuid = uuid;

  session s;
  s.listener_id = *id;
  s.country = country;
  s.client_origin = client_origin;
  s.created = now;
  s.last_activity = now;
  m_sessions.emplace(uuid, std::move(s));

  out->local_description = l.description;
  out->uuid = uuid;
  out->ip = l.origin_ip;
  return init_status::ok;
}

connect_status session_registry::connect(const std::string &country,
                                         const std::string &client_origin,
                                         const std::string &local_ip,
                                         const std::string &description, std::string *uuid) {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  auto oldest = m_sessions.end();
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    const session &s = it->second;
    if (s.state == session_state::connected || s.client_origin != client_origin ||
        s.country != country)
      continue;
    if (oldest == m_sessions.end() || s.created < oldest->second.created) oldest = it;
  }
  if (oldest == m_sessions.end()) return connect_status::no_pending_init;
  if (oldest->second.state == session_state::exit_node_gone) {
    m_sessions.erase(oldest);
    return connect_status::exit_node_gone;
  }

  session &s = oldest->second;
  listener &l = m_listeners.at(s.listener_id);
  l.state = listener_state::paired;
  l.intro.origin_ip = client_origin;
  l.intro.local_ip = local_ip;
  l.intro.local_description = description;
  l.intro.uuid = oldest->first;
  if (l.wake) l.wake();
  s.state = session_state::connected;
  s.last_activity = now;
  *uuid = oldest->first;
  return connect_status::ok;
}

post_status session_registry::post_candidate(candidate_side from, const std::string &uuid,
                                             const std::string &sdp) {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  auto it = m_sessions.find(uuid);
  if (it == m_sessions.end() || it->second.state == session_state::exit_node_gone)
    return post_status::unknown_session;
  candidate_list &list = it->second.candidates[static_cast<int>(from)];
  if (list.done) return post_status::after_done;
  if (list.lines.size() >= m_limits.max_candidates) return post_status::too_many;
  list.lines.push_back(sdp);
  if (sdp == "done") list.done = true;
  it->second.last_activity = now;
  return post_status::ok;
}

fetch_status session_registry::fetch_candidates(
    candidate_side of, const std::string &uuid,
    const std::function<bool(const std::string &)> &take) {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  auto it = m_sessions.find(uuid);
  if (it == m_sessions.end() || it->second.state == session_state::exit_node_gone)
    return fetch_status::unknown_session;
  candidate_list &list = it->second.candidates[static_cast<int>(of)];
  while (list.fetched < list.lines.size() && take(list.lines[list.fetched])) list.fetched++;
  it->second.last_activity = now;
  return fetch_status::ok;
}

std::vector<std::string> session_registry::countries() {
  vlck_guard lock(m_mutex);
  signal_time now = m_clock();
  sweep_locked(now);
  std::vector<std::string> result;
  for (const auto &[country, queue] : m_waiting) {
    bool live = std::any_of(queue.begin(), queue.end(), [&](std::uint64_t id) REQUIRES(m_mutex) {
      return m_listeners.at(id).deadline > now;
    });
    if (live) result.push_back(country);
  }
  return result;  // m_waiting is ordered by country already
}

std::size_t session_registry::listener_count() {
  vlck_guard lock(m_mutex);
  return m_listeners.size();
}

std::size_t session_registry::session_count() {
  vlck_guard lock(m_mutex);
  return m_sessions.size();
}

void session_registry::sweep_locked(signal_time now) {
  if (m_last_sweep && now - *m_last_sweep < kSweepInterval) return;
  m_last_sweep = now;
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    session &s = it->second;
    bool stale = false;
    switch (s.state) {
      case session_state::pending_connect:
        stale = now - s.created >= m_limits.connect_wait;
        if (stale) {
          // The client gave up between its two calls: the exit node still
          // waits with the same description, so it may serve another client.
          auto l = m_listeners.find(s.listener_id);
          if (l != m_listeners.end() && l->second.state == listener_state::reserved) {
            l->second.state = listener_state::waiting;
            l->second.uuid.clear();
            requeue_locked(l->first, l->second);
            if (l->second.wake) l->second.wake();
          }
        }
        break;
      case session_state::exit_node_gone:
        stale = now - s.created >= m_limits.connect_wait;
        break;
      case session_state::connected:
        stale = now - s.last_activity >= m_limits.session_idle;
        break;
    }
    it = stale ? m_sessions.erase(it) : std::next(it);
  }
}

std::optional<std::uint64_t> session_registry::pick_listener_locked(
    const std::string &country, const std::string &client_origin, signal_time now) {
  // Queues to draw from: the country asked for, or for "none chosen" every
  // queue when no exit node of that very code waits.
  std::vector<const std::deque<std::uint64_t> *> queues;
  auto own = m_waiting.find(country);
  if (own != m_waiting.end()) queues.push_back(&own->second);
  if (country == kAnyCountry) {
    bool own_live =
        own != m_waiting.end() && std::any_of(own->second.begin(), own->second.end(),
                                              [&](std::uint64_t id) REQUIRES(m_mutex) {
                                                return m_listeners.at(id).deadline > now;
                                              });
    if (!own_live) {
      queues.clear();
      for (const auto &[code, queue] : m_waiting) queues.push_back(&queue);
    }
  }

  // Longest waiting first; an exit node at the client's own address only
  // when no other one waits (it is most likely the client's own machine,
  // whose listen was just ended by its switch to client mode).
  std::optional<std::uint64_t> best, best_same_origin;
  for (const auto *queue : queues) {
    for (std::uint64_t id : *queue) {
      const listener &l = m_listeners.at(id);
      if (l.deadline <= now) continue;
      auto &slot = l.origin_ip == client_origin ? best_same_origin : best;
      if (!slot || l.since < m_listeners.at(*slot).since) slot = id;
    }
  }
  return best ? best : best_same_origin;
}

void session_registry::unqueue_locked(std::uint64_t id, const listener &l) {
  auto q = m_waiting.find(l.country);
  if (q == m_waiting.end()) return;
  auto &queue = q->second;
  queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
  if (queue.empty()) m_waiting.erase(q);
}

void session_registry::requeue_locked(std::uint64_t id, const listener &l) {
  auto &queue = m_waiting[l.country];
  auto pos = std::find_if(queue.begin(), queue.end(), [&](std::uint64_t other) REQUIRES(m_mutex) {
    return m_listeners.at(other).since > l.since;
  });
  queue.insert(pos, id);
}

std::string session_registry::new_unique_id_locked() {
  for (int i = 0; i < kSessionIdTries; i++) {
    std::string id = m_new_session_id();
    if (!id.empty() && m_sessions.find(id) == m_sessions.end()) return id;
  }
  return {};
}

}  // namespace vel
