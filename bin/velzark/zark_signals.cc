/*
 * zark_signals: the shutdown signals (see zark_signals.h).
 * Threads: the main thread blocks; the watch's thread waits.
 */
#include "zark_signals.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "odr.h"

namespace vel {

namespace {
// The watch looks at its stop flag this often.
constexpr long k_wait_ns = 200L * 1000 * 1000;
}  // namespace

zark_signal_watch::zark_signal_watch(std::function<void(int)> on_signal)
    : m_on_signal(std::move(on_signal)), m_thread(&zark_signal_watch::run, this) {}

zark_signal_watch::~zark_signal_watch() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void zark_signal_watch::run() {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set;
  ODR_shutdown_signals(&set);
  const struct timespec wait = {0, k_wait_ns};
  bool delivered = false;
  while (!m_stop) {
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig < 0) continue;  // time-out or interruption
    // Later signals are taken and dropped: the shutdown is already on its way.
    if (!delivered) {
      delivered = true;
      m_on_signal(sig);
    }
  }
}

}  // namespace vel
