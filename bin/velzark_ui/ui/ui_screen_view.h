/*
 * ui_screen_view: the screens' root widget and the UI's start. It owns the
 * shared services (preferences, web calls, clock, status reader, daemon
 * binding, browser opener, problem reports), the navigation stack of pages
 * and the snack bar, and hands them to the pages as their screen_context.
 * The snack bar takes its room below the pages rather than lying over them,
 * so what a page keeps at its bottom (the connect button) moves up while a
 * bar shows and stays visible and pressable.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SCREEN_VIEW_H
#define VELZARK_UI_SCREEN_VIEW_H

#include <gtkmm/box.h>
#include <gtkmm/stack.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui_life.h"
#include "ui_screen_page.h"

namespace vel::ui {

class snack_bar;
class http_client;

class screen_view : public screen_context {
 public:
  // args: the program's arguments after its name (kept for the UI code).
  explicit screen_view(std::vector<std::string> args);
  ~screen_view() override;
  screen_view(const screen_view &) = delete;
  screen_view &operator=(const screen_view &) = delete;

  Gtk::Widget &widget() { return m_frame; }
  // Languages, the control library binding and the log files, then the
  // start screen.
  void start();

  ui_prefs &prefs() override;
  web_api &api() override;
  ui_clock &clock() override;
  status_source &status() override;
  daemon_control &daemon() override;
  url_opener &opener() override;
  problem_report_logic &reports() override;
  void set_report_taken_hook(const page *owner, std::function<void()> hook) override;
  void drop_report_taken_hook(const page *owner) override;

  void push(std::unique_ptr<page> p, std::function<void()> on_popped) override;
  void replace(std::unique_ptr<page> p) override;
  void pop() override;
  void refresh_all() override;

  snack_id show_snack(snack_request request) override;
  void hide_snack(snack_id id) override;

 private:
  struct stacked {
    std::unique_ptr<page> p;
    std::function<void()> on_popped;
    std::string name;
  };
  struct services;

  void place(stacked entry);
  void on_report_taken(std::optional<std::string> url);
  // Pages leave the stack from inside their own handlers: they are freed
  // once the main loop is back.
  void bury(std::unique_ptr<page> p);

  std::vector<std::string> m_args;
  std::unique_ptr<services> m_services;
  Gtk::Box m_frame;  // the pages above, the snack bar below
  Gtk::Stack m_stack;
  std::unique_ptr<snack_bar> m_snack;
  std::vector<stacked> m_pages;
  std::vector<std::unique_ptr<page>> m_graveyard;
  std::deque<snack_id> m_submitting;  // "Submitting..." bars, oldest first
  std::function<void()> m_report_taken;
  const page *m_report_taken_owner = nullptr;
  unsigned long m_page_count = 0;
  life_token<screen_view> m_self{this};
};

}  // namespace vel::ui

#endif
