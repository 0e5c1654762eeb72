/*
 * zark_peer_juice_exchange: the candidate exchange of one negotiation. It
 * polls the signalling server for the peer's candidate lines until the peer
 * says "done", until polls have brought nothing (or failed) for six seconds,
 * or after 41 polls, whichever comes first; then the owner's finish step
 * tells the agent that no more remote candidates come. The pause after a
 * poll backs off: 100 ms after one that brought candidates, doubling after
 * each one in a row that brought nothing, up to two seconds. The peer's
 * lines are thus fetched soon after they are posted, while a quiet peer
 * costs the signalling server no more than a poll every two seconds.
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

// Polls of one exchange: the pause after a poll that brought candidates,
// the longest pause, at most 40 pauses (41 polls), and how long polls may
// bring nothing before the exchange ends.
inline constexpr std::chrono::milliseconds k_exchange_pause_first{100};
inline constexpr std::chrono::milliseconds k_exchange_pause_max{2000};
inline constexpr int k_exchange_max_tries = 40;
inline constexpr std::chrono::milliseconds k_exchange_quiet_limit{6000};

// The pause after a poll, when the last zero polls in a row brought nothing.
std::chrono::milliseconds zark_exchange_pause(int zero);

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
  // The pause between polls, as long as given (ends early on a stop).
  std::function<void(std::chrono::milliseconds)> pause;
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
