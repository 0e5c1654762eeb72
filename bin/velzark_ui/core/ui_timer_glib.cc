/*
 * ui_timer_glib: ui_clock over GLib timeout sources. The callback state is
 * shared between the source and the handle, so destroying the handle from
 * inside its own callback is safe: the source goes away once the callback
 * has returned.
 * Thread: the UI thread (the thread-default main context).
 */
#include <glib.h>

#include "ui_timer.h"

namespace vel::ui {
namespace {

struct timer_state {
  std::function<void()> fn;
  bool repeat = false;
};

class glib_timer : public ui_timer {
 public:
  glib_timer(std::chrono::milliseconds period, std::function<void()> fn, bool repeat) {
    auto *state = new std::shared_ptr<timer_state>(
        std::make_shared<timer_state>(timer_state{std::move(fn), repeat}));
    GSource *source = g_timeout_source_new(static_cast<guint>(period.count()));
    g_source_set_callback(source, tick, state, [](gpointer p) {
      delete static_cast<std::shared_ptr<timer_state> *>(p);
    });
    g_source_attach(source, g_main_context_get_thread_default());
    m_source = source;
  }

  ~glib_timer() override {
    g_source_destroy(m_source);
    g_source_unref(m_source);
  }

 private:
  static gboolean tick(gpointer p) {
    // Holds the state while fn runs, even if fn destroys the handle.
    std::shared_ptr<timer_state> state = *static_cast<std::shared_ptr<timer_state> *>(p);
    bool repeat = state->repeat;
    state->fn();
    return repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  GSource *m_source = nullptr;
};

}  // namespace

std::unique_ptr<ui_timer> glib_clock::every(std::chrono::milliseconds period,
                                            std::function<void()> fn) {
  return std::make_unique<glib_timer>(period, std::move(fn), true);
}

std::unique_ptr<ui_timer> glib_clock::after(std::chrono::milliseconds delay,
                                            std::function<void()> fn) {
  return std::make_unique<glib_timer>(delay, std::move(fn), false);
}

void glib_run_soon(std::function<void()> fn) {
  auto *held = new std::function<void()>(std::move(fn));
  GSource *source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()> *>(p))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

}  // namespace vel::ui
