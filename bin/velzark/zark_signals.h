/*
 * zark_signals: orderly shutdown on SIGTERM, SIGINT and SIGHUP. The signals
 * are blocked in every thread of the daemon (the mask is set before the
 * first thread starts and inherited by all), and one thread waits for them
 * and turns the first into a shutdown message on the control queue, so the
 * main thread leaves its loop between two commands.
 * Threads: ODR_block_shutdown_signals on the main thread before any other
 * thread exists; the waiting thread is owned by zark_signal_watch.
 */
#ifndef ZARK_SIGNALS_H
#define ZARK_SIGNALS_H

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vel {

class zark_signal_watch {
 public:
  // on_signal runs once, on the watch's thread, with the first signal.
  explicit zark_signal_watch(std::function<void(int)> on_signal);
  // Ends the waiting thread and joins it.
  ~zark_signal_watch();
  zark_signal_watch(const zark_signal_watch &) = delete;
  zark_signal_watch &operator=(const zark_signal_watch &) = delete;

 private:
  void run();

  std::function<void(int)> m_on_signal;
  std::atomic<bool> m_stop{false};  // set by the owner's thread, read by the watch's
  std::thread m_thread;
};

}  // namespace vel

#endif
