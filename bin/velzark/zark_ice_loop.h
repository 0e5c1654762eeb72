/*
 * zark_ice_loop: the one library thread of the ICE adapter, a GLib main loop
 * on a context of its own that serves every agent of the process. Made on
 * first use; the loop stops and the thread is joined when the process exits.
 * Threads: run() and post() may be called from any thread; the work they
 * carry runs on the library thread.
 */
#ifndef ZARK_ICE_LOOP_H
#define ZARK_ICE_LOOP_H

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vel {

class zark_ice_loop {
 public:
  static zark_ice_loop &get();

  GMainContext *context() const { return m_context.get(); }
  bool on_thread() const { return g_main_context_is_owner(m_context.get()); }

  // Runs fn on the library thread and waits for it; inline when called
  // there (a callback calling back into an agent).
  void run(const std::function<void()> &fn);
  // Queues fn to run later on the library thread, also when called there.
  void post(std::function<void()> fn);

  zark_ice_loop(const zark_ice_loop &) = delete;
  zark_ice_loop &operator=(const zark_ice_loop &) = delete;

 private:
  zark_ice_loop();
  ~zark_ice_loop();

  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> m_context;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> m_loop;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
};

}  // namespace vel

#endif
