/*
 * ui_screen_page: what every screen is and what it can reach. A page owns
 * its widgets and its logic object; the navigator owns the pages. Pages find
 * the shared services (preferences, web calls, clock, daemon, browser) and
 * the navigation and snack bar through screen_context.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SCREEN_PAGE_H
#define VELZARK_UI_SCREEN_PAGE_H

#include <gtkmm/box.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ui_screen_parts.h"

namespace vel::ui {

class ui_prefs;
class web_api;
class ui_clock;
class status_source;
class daemon_control;
class url_opener;
class problem_report_logic;

class page {
 public:
  page();
  virtual ~page();
  page(const page &) = delete;
  page &operator=(const page &) = delete;

  Gtk::Box &root() { return m_root; }
  // Sets every visible text again (after a language switch, or when the
  // page's state changed).
  virtual void refresh() = 0;
  // Runs once the page is on the navigation stack; can_go_back: a page lies
  // below it (the title bar then offers the back action).
  virtual void start(bool can_go_back) {}

 private:
  Gtk::Box m_root;
};

// A snack bar: a line at the bottom of the window for a while.
struct snack_request {
  static constexpr std::chrono::milliseconds k_default_time{4000};

  std::string text;
  bool busy = false;  // a small progress circle before the text
  std::chrono::milliseconds display_time = k_default_time;
  std::string action_label;  // no action button when empty
  std::function<void()> action;
};
using snack_id = unsigned long;

class screen_context {
 public:
  virtual ~screen_context() = default;

  virtual ui_prefs &prefs() = 0;
  virtual web_api &api() = 0;
  virtual ui_clock &clock() = 0;
  virtual status_source &status() = 0;
  virtual daemon_control &daemon() = 0;
  virtual url_opener &opener() = 0;
  // Reports outlive the screen that sent them, so the answer is never lost.
  virtual problem_report_logic &reports() = 0;
  // hook runs when a report has been taken (the report screen empties its
  // field). A screen that goes removes only its own hook.
  virtual void set_report_taken_hook(const page *owner, std::function<void()> hook) = 0;
  virtual void drop_report_taken_hook(const page *owner) = 0;

  // Puts p on top; on_popped runs once p has been taken off again.
  virtual void push(std::unique_ptr<page> p, std::function<void()> on_popped = {}) = 0;
  // Puts p in place of the top page (no way back to it).
  virtual void replace(std::unique_ptr<page> p) = 0;
  // Takes the top page off (the back action); the bottom page stays.
  virtual void pop() = 0;
  // Every page sets its texts again.
  virtual void refresh_all() = 0;

  virtual snack_id show_snack(snack_request request) = 0;
  // Hides that snack bar, on screen or still waiting (gone: nothing happens).
  virtual void hide_snack(snack_id id) = 0;
};

// A page under a title bar whose back button shows when a page lies below.
class titled_page : public page {
 public:
  explicit titled_page(screen_context &ctx);
  void start(bool can_go_back) override;

 protected:
  // Also sets the back button's tooltip; call from refresh().
  void set_title(const std::string &title);
  title_bar &bar() { return m_bar; }

  screen_context &m_ctx;

 private:
  title_bar m_bar;
  icon_button m_back;
};

}  // namespace vel::ui

#endif
