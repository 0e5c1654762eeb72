/*
 * zark_ice_loop: the ICE library thread (see zark_ice_loop.h).
 * Threads: the library thread runs the loop and the batch-end source; any
 * thread hands work to it.
 */
#include "zark_ice_loop.h"

#include <pthread.h>

#include <algorithm>
#include <future>

#include "vlck.h"
#include "vtsan.h"
#include "zark_ice.h"
#include "zark_ice_liblog.h"

namespace vel {

namespace {

// At the loop's stop, with no close under way: rounds of dispatching what is
// ready (work handed over meanwhile) before the thread ends.
constexpr int k_ready_rounds_max = 64;

thread_local bool t_library_thread = false;
thread_local uint64_t t_poll_round = 0;  // the library thread's polls so far

// The source that runs the batch-end calls: ready while any are queued.
struct batch_end_source {
  GSource base;
  zark_ice_loop *loop;
};

}  // namespace

bool zark_ice_loop::is_library_thread() { return t_library_thread; }

uint64_t zark_ice_loop::poll_round() { return t_poll_round; }

gint zark_ice_loop::counting_poll(GPollFD *fds, guint nfds, gint timeout) {
  t_poll_round++;
  return g_poll(fds, nfds, timeout);
}

gboolean zark_ice_loop::batch_end_prepare(GSource *source, gint *timeout) {
  g_role_ice.assert_held();
  *timeout = -1;
  return !reinterpret_cast<batch_end_source *>(source)->loop->m_batch_end.empty();
}

gboolean zark_ice_loop::batch_end_check(GSource *source) {
  g_role_ice.assert_held();
  return !reinterpret_cast<batch_end_source *>(source)->loop->m_batch_end.empty();
}

gboolean zark_ice_loop::batch_end_dispatch(GSource *source, GSourceFunc, gpointer) {
  g_role_ice.assert_held();
  zark_ice_loop *loop = reinterpret_cast<batch_end_source *>(source)->loop;
  // Calls queued while these run belong to the next batch.
  loop->m_batch_end_running.swap(loop->m_batch_end);
  for (size_t i = 0; i < loop->m_batch_end_running.size(); i++) {
    batch_end_call call = loop->m_batch_end_running[i];
    if (call.fn != nullptr) call.fn(call.arg);
  }
  loop->m_batch_end_running.clear();
  return G_SOURCE_CONTINUE;
}

void zark_ice_loop::at_batch_end(batch_end_fn fn, void *arg) {
  for (const batch_end_call &queued : m_batch_end)
    if (queued.fn == fn && queued.arg == arg) return;
  m_batch_end.push_back({fn, arg});
}

void zark_ice_loop::cancel_batch_end(void *arg) {
  std::erase_if(m_batch_end, [arg](const batch_end_call &c) { return c.arg == arg; });
  for (batch_end_call &c : m_batch_end_running)
    if (c.arg == arg) c.fn = nullptr;
}

zark_ice_loop &zark_ice_loop::get() {
  static zark_ice_loop instance;
  return instance;
}

zark_ice_loop::zark_ice_loop()
    : m_context(g_main_context_new(), g_main_context_unref),
      m_loop(g_main_loop_new(m_context.get(), FALSE), g_main_loop_unref) {
  static GSourceFuncs batch_end_funcs = {batch_end_prepare, batch_end_check, batch_end_dispatch,
                                         nullptr,           nullptr,         nullptr};
  m_batch_end_source = g_source_new(&batch_end_funcs, sizeof(batch_end_source));
  reinterpret_cast<batch_end_source *>(m_batch_end_source)->loop = this;
  g_source_set_priority(m_batch_end_source, G_PRIORITY_DEFAULT);
  g_source_attach(m_batch_end_source, m_context.get());
  g_main_context_set_poll_func(m_context.get(), counting_poll);

  std::promise<void> started;
  std::future<void> running = started.get_future();
  m_thread = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "ice");
    g_role_ice.become();
    t_library_thread = true;
    g_main_context_push_thread_default(m_context.get());
    GSource *idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          static_cast<std::promise<void> *>(data)->set_value();
          return G_SOURCE_REMOVE;
        },
        &started, nullptr);
    g_source_attach(idle, m_context.get());
    g_source_unref(idle);
    g_main_loop_run(m_loop.get());
    finish();
    g_main_context_pop_thread_default(m_context.get());
  });
  // Until the loop owns the context, g_main_context_invoke would run work on
  // the caller's thread.
  running.wait();
  vlck_guard hold(m_taking_mu);
  m_taking = true;
}

zark_ice_loop::~zark_ice_loop() {
  stop();
  g_source_destroy(m_batch_end_source);
  g_source_unref(m_batch_end_source);
}

void zark_ice_loop::stop() {
  g_main_loop_quit(m_loop.get());
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();  // the process exits from a callback
  else if (m_thread.joinable())
    m_thread.join();
}

void zark_ice_loop::finish() {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + k_close_drain_limit;
  const int under_way = m_closes_under_way;
  drain(deadline);
  {
    vlck_guard hold(m_taking_mu);
    m_taking = false;
  }
  // Work handed over just before, and the closes it began.
  drain(deadline);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  zark_ice_log(m_closes_under_way == 0 ? ZARK_ICE_LOG_INFO : ZARK_ICE_LOG_WARN,
               "ICE thread ends: %d agent closes were under way, %d still are after %lld ms.",
               under_way, m_closes_under_way, static_cast<long long>(took.count()));
}

void zark_ice_loop::drain(std::chrono::steady_clock::time_point deadline) {
  GMainContext *ctx = m_context.get();
  // With no close under way, only what is ready now is dispatched: an agent
  // that was never destroyed may go on receiving, and must not hold up the
  // exit until the deadline.
  int ready_rounds = 0;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (m_closes_under_way == 0) {
      if (ready_rounds++ == k_ready_rounds_max || !g_main_context_pending(ctx)) return;
      g_main_context_iteration(ctx, FALSE);
      continue;
    }
    // A close waits for the TURN server's reply or for libnice's timers;
    // this source keeps the wait for them within the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    GSource *limit = g_timeout_source_new(guint(left.count()));
    g_source_set_callback(
        limit, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(limit, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
  }
}

void zark_ice_loop::run(const std::function<void()> &fn) {
  if (on_thread()) {
    fn();
    return;
  }
  struct call {
    const std::function<void()> *fn;
    vlck_mutex mu;
    vlck_cond cv;
    bool done GUARDED_BY(mu) = false;
  } c{&fn};
  // The source is made here and freed by GLib on the loop thread: it is
  // handed over with the call, so it is made before the hand-over's mark.
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto *c = static_cast<call *>(data);
        vtsan_acquire(c);
        (*c->fn)();
        vlck_guard lock(c->mu);
        c->done = true;
        c->cv.notify_one();  // under the lock: c lives on the waiter's stack
        return G_SOURCE_REMOVE;
      },
      &c, nullptr);
  bool handed_over = false;
  {
    vlck_guard hold(m_taking_mu);
    if (m_taking) {
      vtsan_release(&c);
      g_source_attach(source, m_context.get());
      handed_over = true;
    }
  }
  g_source_unref(source);
  if (!handed_over) {
    // The loop has ended (the process exits): no other thread can touch what
    // the library thread owns, so the caller does its work.
    zark_thread_role::stand_in ice(g_role_ice);
    fn();
    return;
  }
  vlck_guard lock(c.mu);
  while (!c.done) c.cv.wait(c.mu);
}

void zark_ice_loop::post(std::function<void()> fn) {
  using job = std::function<void()>;
  job *queued = new job(std::move(fn));
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        vtsan_acquire(data);
        (*static_cast<job *>(data))();
        return G_SOURCE_REMOVE;
      },
      queued,
      [](gpointer data) {
        vtsan_acquire(data);
        delete static_cast<job *>(data);
      });
  vtsan_release(queued);
  g_source_attach(source, m_context.get());
  g_source_unref(source);
}

}  // namespace vel
