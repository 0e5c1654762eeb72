/*
 * zark_peer_juice_exchange: the candidate exchange of one negotiation. It
 * polls the signalling server for the peer's candidate lines until the peer
 * says "done", until four polls in a row brought nothing (or failed), or
 * after 31 polls two seconds apart, whichever comes first; then the owner's
 * finish step tells the agent that no more remote candidates come.
 *
 * Threads: the exchange runs on a thread of its own, started right before
 * local gathering and joined by the role's thread. Fetch, pause, stop test and
 * finish all run on that thread.
 */
#ifndef ZARK_PEER_JUICE_EXCHANGE_H
#define ZARK_PEER_JUICE_EXCHANGE_H

#include <chrono>
#include <functional>
#include <thread>

namespace vel {

// Polls of one exchange: a pause of two seconds after each poll, at most 30
// pauses (31 polls), and no more than three polls in a row without a new
// candidate.
inline constexpr std::chrono::seconds k_exchange_poll_interval{2};
inline constexpr int k_exchange_max_tries = 30;
inline constexpr int k_exchange_max_zero = 3;

struct zark_exchange_counters {
  int tries = 0;         // pauses taken
  int zero = 0;          // polls in a row that added nothing or failed
  int done = 0;          // 1 once the peer's "done" was fetched
  bool stopped = false;  // left because the owner is stopping
};

struct zark_exchange_hooks {
  // True once the owner is stopping; tested before every poll.
  std::function<bool()> stopping;
  // One poll: candidates added (> 0), 0, -1 on failure, -2 when "done" came.
  std::function<int()> fetch;
  // The pause between polls (k_exchange_poll_interval in the daemon).
  std::function<void()> pause;
};

// The polling loop itself, on the caller's thread.
zark_exchange_counters zark_exchange_poll(const zark_exchange_hooks &hooks);

// Runs zark_exchange_poll and then finish with its counters on a thread of
// its own. The destructor joins.
class zark_candidate_exchange {
 public:
  using finish_fn = std::function<void(const zark_exchange_counters &)>;

  zark_candidate_exchange(zark_exchange_hooks hooks, finish_fn finish);
  ~zark_candidate_exchange();
  zark_candidate_exchange(const zark_candidate_exchange &) = delete;
  zark_candidate_exchange &operator=(const zark_candidate_exchange &) = delete;

  // Waits for the thread to end; later calls return at once.
  void join();

 private:
  std::thread m_thread;
};

}  // namespace vel

#endif
