/*
 * zark_log_throttle: per-key rate limit of repeated warnings (see the
 * header). Threads: any; the table's mutex is never held while a line is
 * written.
 */
#include "zark_log_throttle.h"

#include <stdarg.h>
#include <stdio.h>

#include "vtc_log.h"
#include "vtim.h"

namespace vel {

zark_throttle::zark_throttle(clock_fn now, double interval_s)
    : m_now(std::move(now)), m_interval(interval_s) {}

zark_throttle::verdict zark_throttle::admit(unsigned code, uint32_t client, int level) {
  double now = m_now();
  vlck_guard guard(m_lock);
  auto it = m_keys.find(key_of(code, client));
  if (it == m_keys.end()) {
    if (m_keys.size() >= k_zark_throttle_keys_max) forget_quiet_locked(now);
    // Still full of keys that are busy right now: hold the line back
    // uncounted rather than let the table grow.
    if (m_keys.size() >= k_zark_throttle_keys_max) return {false, 0};
    m_keys.emplace(key_of(code, client), state{now, 0, level});
    return {true, 0};
  }
  state &s = it->second;
  if (now - s.last_line >= m_interval) {
    verdict v{true, s.suppressed};
    s.last_line = now;
    s.suppressed = 0;
    s.level = level;
    return v;
  }
  s.suppressed++;
  // The summary of held-back lines goes out at the gravest of their levels.
  if (level < s.level) s.level = level;
  return {false, 0};
}

std::vector<zark_throttle::pending> zark_throttle::take_pending() {
  double now = m_now();
  std::vector<pending> out;
  vlck_guard guard(m_lock);
  for (auto &[key, s] : m_keys) {
    if (s.suppressed == 0 || now - s.last_line < m_interval) continue;
    out.push_back({unsigned(key >> 32), uint32_t(key), s.level, s.suppressed});
    s.last_line = now;
    s.suppressed = 0;
  }
  forget_quiet_locked(now);
  return out;
}

size_t zark_throttle::keys() {
  vlck_guard guard(m_lock);
  return m_keys.size();
}

void zark_throttle::forget_quiet_locked(double now) {
  // A key with nothing held back whose last line is an interval old would
  // write its next line at once anyway: it carries no state worth keeping.
  for (auto it = m_keys.begin(); it != m_keys.end();) {
    if (it->second.suppressed == 0 && now - it->second.last_line >= m_interval)
      it = m_keys.erase(it);
    else
      ++it;
  }
}

zark_log_throttle::zark_log_throttle(zark_throttle::clock_fn now)
    : m_throttle(now ? std::move(now) : zark_throttle::clock_fn(VTIM_mono)) {}

void zark_log_throttle::log(struct vtc_handle *vl, int level, unsigned code, uint32_t client,
                            const char *fmt, ...) {
  zark_throttle::verdict v = m_throttle.admit(code, client, level);
  if (!v.write) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (v.suppressed == 0)
    vtc_log(vl, level, "%s", line);
  else
    vtc_log(vl, level, "%s [%llu more suppressed]", line, (unsigned long long)v.suppressed);
}

void zark_log_throttle::flush(struct vtc_handle *vl) {
  for (const zark_throttle::pending &p : m_throttle.take_pending()) {
    vtc_log(vl, p.level, "VELEC_00290: Suppressed %llu more VELEC_%05u lines about %#x.",
            (unsigned long long)p.suppressed, p.code, (unsigned)p.client);
  }
}

}  // namespace vel
