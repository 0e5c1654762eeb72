/*
 * Connections per address of the signalling server (see the header). The
 * caller's thread, under the caller's lock.
 */
#include "origin_cap.h"

namespace vel {

origin_cap::origin_cap(std::size_t max_per_origin, std::chrono::milliseconds log_interval)
    : m_max(max_per_origin), m_log_interval(log_interval) {}

origin_cap::decision origin_cap::admit(const std::string &origin, clock::time_point now) {
  decision d;
  entry &e = m_origins[origin];
  if (e.connections < m_max) {
    e.connections++;
    d.admitted = true;
    return d;
  }
  // Refused: the address holds m_max >= 1 connections, so its entry stays.
  if (e.logged && now - *e.logged < m_log_interval) {
    e.held_back++;
    return d;
  }
  d.log = true;
  d.held_back = e.held_back;
  e.held_back = 0;
  e.logged = now;
  return d;
}

void origin_cap::release(const std::string &origin) {
  auto it = m_origins.find(origin);
  if (it == m_origins.end() || it->second.connections == 0) return;
  // An address without connections is forgotten, throttle state and all:
  // it cannot be refused before it holds connections again.
  if (--it->second.connections == 0) m_origins.erase(it);
}

std::size_t origin_cap::connections(const std::string &origin) const {
  auto it = m_origins.find(origin);
  return it == m_origins.end() ? 0 : it->second.connections;
}

}  // namespace vel
