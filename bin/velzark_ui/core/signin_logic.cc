/*
 * signin_logic: automatic sign-in at start and the login button.
 * Thread: the UI thread.
 */
#include "signin_logic.h"

#include "ui_log.h"
#include "ui_prefs.h"
#include "vtc_log.h"
#include "web_api.h"

namespace vel::ui {

// Chooses between the main and login screens from a sign-in reply. start_logic signs in with the
// saved user name and token; login_logic sends typed credentials and, on success, stores the three
// preferences that start_logic checks at its next run. Both store out.text, which a later run()
// decodes again.
start_logic::start_logic(ui_clock &clock, web_api &api, ui_prefs &prefs, start_events events)
    : m_clock(clock), m_api(api), m_prefs(prefs), m_events(std::move(events)) {}

start_logic::~start_logic() = default;

void start_logic::run() {
  std::string saved_error;
  std::optional<api_signin> saved =
      decode_api_signin(m_prefs.get_string_or(k_pref_api_signin, "{}"), &saved_error);
  if (!saved)
    vtc_log(ui_log(), 1, "VELEC_09350: saved sign-in unreadable: %s", saved_error.c_str());
  bool remember = m_prefs.get_bool(k_pref_remember_me).value_or(false);
  std::string username = m_prefs.get_string_or(k_pref_username, "");
  // On a first start remember_me is unset and reads as false, so this leads to the login screen.
  // The saved and user tests must precede the token access below, which dereferences both.
  if (!remember || username.empty() || !saved || !saved->user) {
    fail();
    return;
  }
  if (m_events.on_status_text) m_events.on_status_text("Trying auto-login...");
  m_api.auto_signin(username, saved->user->token.value_or(""),
                    m_self.guard([](start_logic &self, api_outcome<api_signin> out) {
                      // The order matters: out.record is dereferenced only once ok() holds.
                      if (!out.ok() || !out.record->succeeded()) {
                        if (!out.ok())
                          vtc_log(ui_log(), 1, "VELEC_09351: automatic sign-in failed: %s",
                                  out.error.c_str());
                        self.fail();
                        return;
                      }
                      // Replaces the saved reply, so the next start takes its token from this one.
                      self.m_prefs.set_string(k_pref_api_signin, out.text);
                      if (self.m_events.go_main) self.m_events.go_main();
                    }));
}

void start_logic::fail() {
  // The timer is kept in a member so that it outlives this call.
  m_delay = m_clock.after(k_login_delay, m_self.guard([](start_logic &self) {
    if (self.m_events.go_login) self.m_events.go_login();
  }));
}

login_logic::login_logic(web_api &api, ui_prefs &prefs, login_events events)
    : m_api(api), m_prefs(prefs), m_events(std::move(events)) {}

login_logic::~login_logic() = default;

void login_logic::press(const std::string &username, const std::string &password) {
  // The flag is set before the request goes out, so further presses stop here until a failure
  // clears it.
  if (m_loading) return;
  set_loading(true);
  m_api.signin(username, password,
               m_self.guard([username](login_logic &self, api_outcome<api_signin> out) {
                 if (out.ok() && out.record->succeeded()) {
                   // The remember choice is the one in force when the reply arrives; the user name
                   // is the one captured at the press.
                   self.m_prefs.set_bool(k_pref_remember_me, self.m_remember);
                   self.m_prefs.set_string(k_pref_api_signin, out.text);
                   self.m_prefs.set_string(k_pref_username, username);
                   // Loading stays set after success, so later presses on this object are still
                   // ignored.
                   if (self.m_events.go_main) self.m_events.go_main();
                   return;
                 }
                 // A refusal shows the server's text; a failed call shows why.
                 std::string text = out.ok() ? out.record->error.value_or("null") : out.error;
                 if (self.m_events.on_snack) self.m_events.on_snack(text);
                 self.set_loading(false);
               }));
}

void login_logic::set_loading(bool loading) {
  m_loading = loading;
  if (m_events.on_loading) m_events.on_loading(loading);
}

}  // namespace vel::ui
