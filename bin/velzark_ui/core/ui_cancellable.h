/*
 * ui_cancellable: owns one GCancellable for an object whose GIO work must not
 * be delivered once the object is gone; destruction cancels it, then drops
 * the reference (work still running holds its own). Header only.
 * Threads: the UI thread.
 */
#ifndef UI_CANCELLABLE_H
#define UI_CANCELLABLE_H

#include <gio/gio.h>

namespace vel::ui {

class ui_cancellable {
 public:
  ui_cancellable() : m_cancellable(g_cancellable_new()) {}
  ~ui_cancellable() {
    g_cancellable_cancel(m_cancellable);
    g_object_unref(m_cancellable);
  }
  ui_cancellable(const ui_cancellable &) = delete;
  ui_cancellable &operator=(const ui_cancellable &) = delete;

  GCancellable *get() const { return m_cancellable; }

 private:
  GCancellable *m_cancellable;
};

}  // namespace vel::ui

#endif
