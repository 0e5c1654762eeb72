/*
 * zark_peer_juice_exchange: the candidate exchange loop and its thread (see
 * zark_peer_juice_exchange.h).
 * Threads: zark_exchange_poll runs on the exchange thread; the object is made
 * and joined by the role's thread.
 */
#include "zark_peer_juice_exchange.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace vel {

std::chrono::milliseconds zark_exchange_pause(int zero) {
  // Doubling from the first pause; the shift is bounded long before the
  // longest pause would overflow.
  if (zero >= 8) return k_exchange_pause_max;
  return std::min(k_exchange_pause_first * (1 << zero), k_exchange_pause_max);
}

zark_exchange_counters zark_exchange_poll(const zark_exchange_hooks &hooks) {
  zark_exchange_counters c;
  std::chrono::milliseconds quiet{0};  // paused since the last poll that brought candidates
  for (;;) {
    if (hooks.stopping()) {
      c.stopped = true;
      break;
    }
    int added = hooks.fetch();
    if (added > 0) {
      c.zero = 0;
      quiet = std::chrono::milliseconds(0);
    } else if (added == -2) {
      c.done = 1;
      break;
    } else {
      ++c.zero;
      if (quiet >= k_exchange_quiet_limit) break;  // nothing new (or failures) for too long
    }
    std::chrono::milliseconds pause = zark_exchange_pause(c.zero);
    hooks.pause(pause);
    quiet += pause;
    if (++c.tries > k_exchange_max_tries) break;
  }
  return c;
}

zark_candidate_exchange::zark_candidate_exchange(zark_exchange_hooks hooks, finish_fn finish)
    : m_thread([hooks = std::move(hooks), finish = std::move(finish)] {
        pthread_setname_np(pthread_self(), "candidates");
        zark_exchange_counters counters = zark_exchange_poll(hooks);
        finish(counters);
      }) {}

zark_candidate_exchange::~zark_candidate_exchange() { join(); }

void zark_candidate_exchange::join() {
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace vel
