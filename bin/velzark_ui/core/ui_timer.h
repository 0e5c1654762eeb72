/*
 * ui_timer: the periodic and one-shot timers that the screen logic runs on.
 * The real clock (glib_clock) sits on the GLib main loop; tests drive a fake
 * one by hand. A timer stops when its handle is destroyed, also from inside
 * its own callback.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_TIMER_H
#define VELZARK_UI_TIMER_H

#include <chrono>
#include <functional>
#include <memory>

namespace vel::ui {

class ui_timer {
 public:
  virtual ~ui_timer() = default;  // cancels the timer
};

class ui_clock {
 public:
  virtual ~ui_clock() = default;
  // fn runs every period, the first time one period from now.
  virtual std::unique_ptr<ui_timer> every(std::chrono::milliseconds period,
                                          std::function<void()> fn) = 0;
  // fn runs once, delay from now.
  virtual std::unique_ptr<ui_timer> after(std::chrono::milliseconds delay,
                                          std::function<void()> fn) = 0;
};

// Timers as GLib timeout sources on the thread-default main context.
class glib_clock : public ui_clock {
 public:
  std::unique_ptr<ui_timer> every(std::chrono::milliseconds period,
                                  std::function<void()> fn) override;
  std::unique_ptr<ui_timer> after(std::chrono::milliseconds delay,
                                  std::function<void()> fn) override;
};

// Runs fn once from the main loop, after the current step has returned.
void glib_run_soon(std::function<void()> fn);

}  // namespace vel::ui

#endif
