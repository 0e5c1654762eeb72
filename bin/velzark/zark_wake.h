/*
 * zark_wake: the daemon's one way for a thread to sleep until something it
 * waits for happened, a deadline passed, or its stop was requested.
 *
 * A waiter reads the generation, looks at its condition, and sleeps only
 * while the generation is unchanged, so a notification between the look and
 * the sleep is never lost:
 *
 *   for (uint64_t seen = wake.generation(); !st.stop_requested();) {
 *     if (done()) break;
 *     seen = wake.wait_until(seen, deadline);
 *   }
 *
 * Whoever changes what a waiter looks at calls notify(); a std::stop_callback
 * that calls notify() makes a stop request end every wait at once.
 *
 * Threads: any; every member is safe to call from any thread.
 */
#ifndef ZARK_WAKE_H
#define ZARK_WAKE_H

#include <stdint.h>

#include <chrono>
#include <stop_token>

#include "vlck.h"

namespace vel {

class zark_wake {
 public:
  using clock = std::chrono::steady_clock;

  zark_wake() = default;
  zark_wake(const zark_wake &) = delete;
  zark_wake &operator=(const zark_wake &) = delete;

  void notify() EXCLUDES(m_mutex) {
    vlck_guard hold(m_mutex);
    m_generation++;
    m_cond.notify_all();
  }

  uint64_t generation() const EXCLUDES(m_mutex) {
    vlck_guard hold(m_mutex);
    return m_generation;
  }

  // Sleeps while the generation is still seen and the deadline has not
  // passed; returns the generation then current.
  uint64_t wait_until(uint64_t seen, clock::time_point deadline) EXCLUDES(m_mutex) {
    vlck_guard hold(m_mutex);
    while (m_generation == seen && m_cond.wait_until(m_mutex, deadline)) {
    }
    return m_generation;
  }

  // Sleeps for about `pause`, ending early at a stop request. False when
  // stopped.
  bool pause(std::stop_token st, clock::duration pause) {
    std::stop_callback on_stop(st, [this] { notify(); });
    const auto deadline = clock::now() + pause;
    for (uint64_t seen = generation(); !st.stop_requested() && clock::now() < deadline;)
      seen = wait_until(seen, deadline);
    return !st.stop_requested();
  }

 private:
  mutable vlck_mutex m_mutex;
  vlck_cond m_cond;
  uint64_t m_generation GUARDED_BY(m_mutex) = 0;
};

}  // namespace vel

#endif
