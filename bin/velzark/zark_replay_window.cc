/*
 * zark_replay_window: the sliding window of taken counters (see
 * zark_replay_window.h). One thread at a time.
 */
#include "zark_replay_window.h"

namespace vel {

zark_replay_window::verdict zark_replay_window::judge(uint64_t counter) const {
  // The one counter whose successor does not fit; no sender reaches it.
  if (counter == UINT64_MAX) return verdict::too_old;
  if (counter >= m_top) return verdict::fresh;
  if (m_top - counter > k_size) return verdict::too_old;
  return bit(counter) ? verdict::duplicate : verdict::fresh;
}

void zark_replay_window::take(uint64_t counter) {
  if (counter >= m_top) {
    // Clear the bits of the counters the window moves over; beyond a whole
    // window's width everything is cleared once.
    uint64_t gap = counter + 1 - m_top;
    if (gap >= k_size) {
      m_bits.fill(0);
    } else {
      for (uint64_t c = m_top; c <= counter; c++)
        m_bits[(c / 64) % k_words] &= ~(uint64_t(1) << (c % 64));
    }
    m_top = counter + 1;
  }
  m_bits[(counter / 64) % k_words] |= uint64_t(1) << (counter % 64);
}

void zark_replay_window::reset() {
  m_bits.fill(0);
  m_top = 0;
}

}  // namespace vel
