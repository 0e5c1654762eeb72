/*
 * zark_ice_loop: the one library thread of the ICE adapter, a GLib main loop
 * on a context of its own that serves every agent of the process. Made on
 * first use; the loop stops and the thread is joined when the process exits.
 *
 * Batch end: the loop dispatches every source that is ready in one
 * iteration (libnice reads each ready socket until it is empty, one receive
 * callback per datagram) before it waits again. at_batch_end() lets such a
 * callback put off work that is worth doing once per run of datagrams (waking
 * another thread) until that run is over: the deferred calls run in the
 * loop's next iteration, before it would wait for more input.
 *
 * Threads: run() and post() may be called from any thread; the work they
 * carry runs on the library thread. at_batch_end(), cancel_batch_end() and
 * poll_round() only on the library thread (g_role_ice, zark_thread_roles.h);
 * the list they keep is that thread's alone. The thread takes the role when
 * it starts, and the loop's own sources assert it when GLib enters them.
 */
#ifndef ZARK_ICE_LOOP_H
#define ZARK_ICE_LOOP_H

#include <glib.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "zark_thread_roles.h"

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

  using batch_end_fn = void (*)(void *arg);
  // Library thread: fn(arg) runs once after everything ready in this
  // iteration of the loop has been dispatched, before the loop waits again.
  // Repeated calls with the same fn and arg before then queue it once.
  void at_batch_end(batch_end_fn fn, void *arg) REQUIRES(g_role_ice);
  // Library thread: drops every queued batch-end call with this arg (an
  // object that goes away before its batch ended).
  void cancel_batch_end(void *arg) REQUIRES(g_role_ice);
  // Whether the calling thread is the library thread; unlike on_thread(),
  // never starts the loop (callers that run with and without ICE).
  static bool is_library_thread();
  // Library thread: how many times the loop has polled for input. Every
  // datagram read in one go (one run) sees the same number.
  static uint64_t poll_round() REQUIRES(g_role_ice);

  zark_ice_loop(const zark_ice_loop &) = delete;
  zark_ice_loop &operator=(const zark_ice_loop &) = delete;

 private:
  zark_ice_loop();
  ~zark_ice_loop();

  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> m_context;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> m_loop;
  struct batch_end_call {
    batch_end_fn fn;
    void *arg;
  };
  static gboolean batch_end_prepare(GSource *source, gint *timeout);
  static gboolean batch_end_check(GSource *source);
  static gboolean batch_end_dispatch(GSource *source, GSourceFunc, gpointer);
  static gint counting_poll(GPollFD *fds, guint nfds, gint timeout);

  // Calls queued for the end of this batch, and those of the batch whose
  // ends are running right now (a call cancelled meanwhile is cleared there,
  // not skipped over later).
  std::vector<batch_end_call> m_batch_end GUARDED_BY(g_role_ice);
  std::vector<batch_end_call> m_batch_end_running GUARDED_BY(g_role_ice);
  GSource *m_batch_end_source = nullptr;  // attached to m_context for the loop's life
  std::thread m_thread;
  std::atomic<bool> m_running{false};
};

}  // namespace vel

#endif
