/*
 * zark_liveness: the probe and give-up rule of a connected client (see
 * zark_liveness.h).
 */
#include "zark_liveness.h"

#include <algorithm>

namespace vel {

zark_liveness::zark_liveness(clock::time_point now) : zark_liveness(now, timing{}) {}

zark_liveness::zark_liveness(clock::time_point now, timing t)
    : m_timing(t), m_floor(now), m_last_look(now), m_last_probe(now) {}

zark_liveness::verdict zark_liveness::look(clock::time_point now, clock::time_point last_heard) {
  m_woke = now - m_last_look >= m_timing.sleep_gap;
  m_last_look = now;
  if (m_woke) {
    // Silence while the process did not run says nothing about the exit
    // node; what follows does.
    m_floor = std::max(m_floor, now - m_timing.quiet_before_probe);
    m_probed = false;
  }
  const auto quiet = now - std::max(last_heard, m_floor);
  if (quiet < m_timing.quiet_before_probe) {
    m_probed = false;
    return verdict::fine;
  }
  if (quiet >= m_timing.dead_after) return verdict::dead;
  if (m_probed && now - m_last_probe < m_timing.probe_every) return verdict::fine;
  m_probed = true;
  m_last_probe = now;
  return verdict::probe;
}

}  // namespace vel
