/*
 * signin_logic: the start screen's automatic sign-in (start_logic) and the
 * login screen's button (login_logic), without widgets.
 * Thread: the UI thread.
 *
 * start_logic: "Loading..." -> check the saved data ->
 *   remember_me, a user name and a saved user: "Trying auto-login...",
 *   automatic sign-in -> status 200: reply saved, main screen;
 *   anything else (no saved data, refusal, no network, bad reply):
 *   login screen after 500 ms; when the request itself failed (no network,
 *   a reply that is not the expected JSON) the user is also told so.
 * login_logic: idle -> press -> loading -> reply 200: stores, main screen;
 *   refusal: snack with the reply's "error" ("null" without one), idle;
 *   network or decoding failure: snack with the error, idle.
 */
#ifndef VELZARK_UI_SIGNIN_LOGIC_H
#define VELZARK_UI_SIGNIN_LOGIC_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ui_life.h"
#include "ui_timer.h"

namespace vel::ui {

class ui_prefs;
class web_api;

struct start_events {
  std::function<void(const std::string &text_key)> on_status_text;
  std::function<void()> go_main;
  std::function<void()> go_login;
  // The automatic sign-in could not be done at all; text already translated.
  std::function<void(const std::string &text)> on_failure;
};

// Translation key of that failure.
inline constexpr const char *k_auto_signin_failed = "Automatic sign-in failed.";

class start_logic {
 public:
  static constexpr std::chrono::milliseconds k_login_delay{500};

  start_logic(ui_clock &clock, web_api &api, ui_prefs &prefs, start_events events);
  ~start_logic();
  start_logic(const start_logic &) = delete;
  start_logic &operator=(const start_logic &) = delete;

  void run();

 private:
  void fail();

  ui_clock &m_clock;
  web_api &m_api;
  ui_prefs &m_prefs;
  start_events m_events;
  std::unique_ptr<ui_timer> m_delay;
  life_token<start_logic> m_self{this};  // completions check it before acting
};

struct login_events {
  std::function<void(bool loading)> on_loading;
  std::function<void(const std::string &text)> on_snack;  // already final text
  std::function<void()> go_main;
};

class login_logic {
 public:
  login_logic(web_api &api, ui_prefs &prefs, login_events events);
  ~login_logic();
  login_logic(const login_logic &) = delete;
  login_logic &operator=(const login_logic &) = delete;

  void set_remember(bool remember) { m_remember = remember; }
  bool remember() const { return m_remember; }
  bool loading() const { return m_loading; }

  // Ignored while a request is under way.
  void press(const std::string &username, const std::string &password);

 private:
  void set_loading(bool loading);

  web_api &m_api;
  ui_prefs &m_prefs;
  login_events m_events;
  bool m_remember = false;
  bool m_loading = false;
  life_token<login_logic> m_self{this};  // completions check it before acting
};

}  // namespace vel::ui

#endif
