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
 * Closing agents: libnice deallocates an agent's TURN allocations after the
 * agent is closed and reports the end through a callback on this thread;
 * the agent's last reference goes there. The loop counts the closes under
 * way (close_began, close_ended), and its stop at process exit goes on
 * iterating the context until they have ended (at most k_close_drain_limit),
 * so no agent is left behind; work handed over meanwhile still runs here.
 *
 * Threads: run() and post() may be called from any thread; the work they
 * carry runs on the library thread. at_batch_end(), cancel_batch_end(),
 * poll_round(), close_began() and close_ended() only on the library thread
 * (g_role_ice, zark_thread_roles.h); what they keep is that thread's alone.
 * The thread takes the role when it starts, and the loop's own sources
 * assert it when GLib enters them.
 */
#ifndef ZARK_ICE_LOOP_H
#define ZARK_ICE_LOOP_H

#include <glib.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "vlck.h"
#include "zark_thread_roles.h"

namespace vel {

// How long the loop's stop waits for closes under way. libnice gives up on a
// TURN server that does not answer a deallocation after 4.5 s (500 ms, then
// three retransmissions) and looks for the end of a close every 500 ms, so
// every close ends within this.
inline constexpr std::chrono::milliseconds k_close_drain_limit{6000};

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
  // Ends the library thread once the closes under way have ended (see
  // above); run() then does its work on the caller's thread. The process's
  // orderly end calls it before it gives up its pid file, so that a
  // process that has said it stopped is gone too; otherwise the instance's
  // destructor does at exit. Later calls do nothing.
  void stop();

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
  // An agent's close has begun; close_ended() when libnice reported its end.
  void close_began() REQUIRES(g_role_ice) { m_closes_under_way++; }
  void close_ended() REQUIRES(g_role_ice) { m_closes_under_way--; }
  int closes_under_way() const REQUIRES(g_role_ice) { return m_closes_under_way; }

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
  // Library thread, once the loop has quit: iterates until every close has
  // ended and no handed-over work is left, then stops taking work.
  void finish() REQUIRES(g_role_ice);
  // Iterates until no close is under way and nothing is ready, or until
  // deadline.
  void drain(std::chrono::steady_clock::time_point deadline) REQUIRES(g_role_ice);

  // Calls queued for the end of this batch, and those of the batch whose
  // ends are running right now (a call cancelled meanwhile is cleared there,
  // not skipped over later).
  std::vector<batch_end_call> m_batch_end GUARDED_BY(g_role_ice);
  std::vector<batch_end_call> m_batch_end_running GUARDED_BY(g_role_ice);
  GSource *m_batch_end_source = nullptr;  // attached to m_context for the loop's life
  int m_closes_under_way GUARDED_BY(g_role_ice) = 0;
  std::thread m_thread;
  // Work is handed to the library thread while set; cleared by that thread
  // once it has finished (afterwards run() runs work on the caller's
  // thread). Taken around the check and the hand-over, so no work is handed
  // to a thread that no longer looks for it.
  vlck_mutex m_taking_mu;
  bool m_taking GUARDED_BY(m_taking_mu) = false;
};

}  // namespace vel

#endif
