/*
 * zark_replay_window: which packet counters of the encrypted data channel
 * were already taken. A sliding window of the last k_size counters below
 * the highest one taken: a counter inside it is taken once; one below it is
 * too old (it may be a replay, which can no longer be told apart); one
 * above it moves the window on. Judging and taking are two steps, so only a
 * packet that passed authentication moves the window: a forged counter
 * cannot push real traffic out of it.
 * Pure bookkeeping: no lock; one thread at a time (its owner's lock).
 */
#ifndef ZARK_REPLAY_WINDOW_H
#define ZARK_REPLAY_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace vel {

class zark_replay_window {
 public:
  // Packets that may arrive out of order and still be taken: ICE over one
  // path reorders little, but a burst of 1000-byte packets at a gigabit is
  // about 2000 packets in 16 ms of scheduling delay.
  static constexpr uint64_t k_size = 2048;

  enum class verdict { fresh, duplicate, too_old };

  verdict judge(uint64_t counter) const;
  // counter must have been judged fresh just before.
  void take(uint64_t counter);
  void reset();

 private:
  static constexpr size_t k_words = k_size / 64;
  bool bit(uint64_t counter) const {
    return (m_bits[(counter / 64) % k_words] >> (counter % 64)) & 1;
  }

  // Bit c % k_size stands for counter c while c is within the window.
  std::array<uint64_t, k_words> m_bits{};
  uint64_t m_top = 0;  // highest counter taken + 1; 0: none yet
};

}  // namespace vel

#endif
