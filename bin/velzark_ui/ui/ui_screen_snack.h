/*
 * ui_screen_snack: the snack bars at the bottom of the window, one at a time
 * in the order they were asked for, each for its display time (a revealer
 * below the screens, with an optional progress circle and action button).
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SCREEN_SNACK_H
#define VELZARK_UI_SCREEN_SNACK_H

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>
#include <gtkmm/spinner.h>

#include <deque>
#include <memory>

#include "ui_screen_page.h"
#include "ui_timer.h"

namespace vel::ui {

class snack_bar {
 public:
  // Waiting snack bars beyond this are dropped, oldest first (with a log
  // line), so a burst cannot keep the bar busy for minutes.
  static constexpr size_t k_max_waiting = 8;
  // A display time this long means "until hidden": no timer is set (the
  // toolkit's timers count milliseconds in 32 bits).
  static constexpr std::chrono::hours k_until_hidden{24};

  explicit snack_bar(ui_clock &clock);
  ~snack_bar();
  snack_bar(const snack_bar &) = delete;
  snack_bar &operator=(const snack_bar &) = delete;

  Gtk::Widget &widget() { return m_revealer; }

  snack_id show(snack_request request);
  void hide_current();
  // Hides that one, on screen or waiting.
  void hide(snack_id id);

 private:
  struct entry {
    snack_id id;
    snack_request request;
  };
  void show_next();

  ui_clock &m_clock;
  Gtk::Revealer m_revealer;
  Gtk::Box m_box;
  Gtk::Spinner m_spinner;
  Gtk::Label m_label;
  Gtk::Button m_action;
  std::deque<entry> m_waiting;
  std::unique_ptr<entry> m_current;
  std::unique_ptr<ui_timer> m_timer;
  snack_id m_next_id = 1;
};

}  // namespace vel::ui

#endif
