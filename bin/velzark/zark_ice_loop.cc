/*
 * zark_ice_loop: the ICE library thread (see zark_ice_loop.h).
 * Threads: the library thread runs the loop; any thread hands work to it.
 */
#include "zark_ice_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace vel {

zark_ice_loop &zark_ice_loop::get() {
  static zark_ice_loop instance;
  return instance;
}

zark_ice_loop::zark_ice_loop()
    : m_context(g_main_context_new(), g_main_context_unref),
      m_loop(g_main_loop_new(m_context.get(), FALSE), g_main_loop_unref) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  m_thread = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "ice");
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
    g_main_context_pop_thread_default(m_context.get());
  });
  // Until the loop owns the context, g_main_context_invoke would run work on
  // the caller's thread.
  running.wait();
  m_running = true;
}

zark_ice_loop::~zark_ice_loop() {
  m_running = false;
  g_main_loop_quit(m_loop.get());
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();  // the process exits from a callback
  else if (m_thread.joinable())
    m_thread.join();
}

void zark_ice_loop::run(const std::function<void()> &fn) {
  if (on_thread() || !m_running.load()) {
    fn();
    return;
  }
  struct call {
    const std::function<void()> *fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } c{&fn};
  g_main_context_invoke(
      m_context.get(),
      [](gpointer data) -> gboolean {
        auto *c = static_cast<call *>(data);
        (*c->fn)();
        std::lock_guard<std::mutex> lock(c->mu);
        c->done = true;
        c->cv.notify_one();  // under the lock: c lives on the waiter's stack
        return G_SOURCE_REMOVE;
      },
      &c);
  std::unique_lock<std::mutex> lock(c.mu);
  c.cv.wait(lock, [&] { return c.done; });
}

void zark_ice_loop::post(std::function<void()> fn) {
  using job = std::function<void()>;
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<job *>(data))();
        return G_SOURCE_REMOVE;
      },
      new job(std::move(fn)), [](gpointer data) { delete static_cast<job *>(data); });
  g_source_attach(source, m_context.get());
  g_source_unref(source);
}

}  // namespace vel
