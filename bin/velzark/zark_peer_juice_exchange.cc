/*
 * zark_peer_juice_exchange: the candidate exchange loop and its thread (see
 * zark_peer_juice_exchange.h).
 * Threads: zark_exchange_poll runs on the exchange thread; the object is made
 * and joined by the role's thread.
 */
#include "zark_peer_juice_exchange.h"

#include <pthread.h>

#include <utility>

namespace vel {

zark_exchange_counters zark_exchange_poll(const zark_exchange_hooks &hooks) {
  zark_exchange_counters c;
  for (;;) {
    if (hooks.stopping()) {
      c.stopped = true;
      break;
    }
    int added = hooks.fetch();
    if (added > 0) {
      c.zero = 0;
    } else if (added == -2) {
      c.done = 1;
      break;
    } else if (++c.zero > k_exchange_max_zero) {
      break;  // nothing new (or failures) four times in a row
    }
    hooks.pause();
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
