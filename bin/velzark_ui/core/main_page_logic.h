/*
 * main_page_logic: the main screen's connection state and its three polls,
 * without any widget. The window code calls start(), press() and
 * reload_country(), and draws from status() and country() whenever
 * on_redraw fires; snack texts arrive as translation keys.
 * Thread: the UI thread; timers and status readings complete on it.
 *
 * States (connect_status) and transitions:
 *   disconnected  --start-up check: daemon runs, "client_connected"--> connected
 *   disconnected  --press--> connecting     client_start(country), connect poll
 *   connecting,
 *   connected,
 *   reconnecting  --press--> disconnecting  client_stop, disconnect poll
 *   disconnecting --press--> disconnecting  nothing
 * Poll events, whatever the state at the time:
 *   connect poll reads "client_connected" true -> connected, poll ends, "Connected"
 *                               (the card says whether "client_encrypted")
 *   connect poll's 91st tick -> disconnected, poll ends, client_stop,
 *                               "Connect is timed out." (that tick's reading
 *                               still counts when it arrives)
 *   disconnect poll reads "server_listening" true -> disconnected, poll ends,
 *                               "Disconnected"
 *   disconnect poll's 91st tick -> poll ends, "Failed to disconnect."; a
 *                               state still disconnecting becomes connected
 *                               when the poll's last reading showed the
 *                               client up (a press stops it again), else
 *                               disconnected (a press connects anew)
 * The connect and disconnect polls are independent: pressing while
 * connecting runs both.
 * The watch reads the file once a second whenever the state becomes connected
 * or reconnecting while no disconnect poll runs, and ends with any other
 * state. A reading without "client_running" or "client_connected" changes
 * nothing; otherwise:
 *   client mode off, or "client_error" set -> disconnected, watch ends,
 *        "Disconnected" (daemon restarted, client stopped by someone else,
 *        client given up; after a give-up also client_stop, so that the
 *        daemon serves again and a press connects anew)
 *   "client_connected" true: reconnecting -> connected, "Connected"
 *   client mode on, not connected ("client_reconnecting", or a daemon that
 *        connects anew): connected -> reconnecting
 */
#ifndef VELZARK_UI_MAIN_PAGE_LOGIC_H
#define VELZARK_UI_MAIN_PAGE_LOGIC_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api_zark_status.h"
#include "libzark.h"
#include "ui_life.h"
#include "ui_timer.h"

namespace vel::ui {

class ui_prefs;

enum class connect_status { disconnected, connecting, connected, disconnecting, reconnecting };

// Translation keys of the status card and the button label.
const char *status_text_key(connect_status status);  // "Connecting", "Connected", ...
const char *button_text_key(connect_status status);  // "Connect", "Connecting", "Disconnect", ...
bool button_busy(connect_status status);             // progress circle instead of the play icon

struct main_page_events {
  std::function<void()> on_redraw;
  std::function<void(const std::string &text_key)> on_snack;
};

class main_page_logic {
 public:
  static constexpr std::chrono::milliseconds k_poll_period{1000};
  // A poll ends when its tick count, incremented at each tick, passes this.
  static constexpr int k_poll_ticks = 90;

  main_page_logic(ui_clock &clock, status_source &status, daemon_control &daemon, ui_prefs &prefs,
                  main_page_events events);
  ~main_page_logic();
  main_page_logic(const main_page_logic &) = delete;
  main_page_logic &operator=(const main_page_logic &) = delete;

  // Reads the country and checks whether a connection already stands.
  void start();
  // The connect button.
  void press();
  // After the country screen closes.
  void reload_country();

  connect_status status() const { return m_status; }
  // The status card's translation key: status_text_key, except that a
  // connection says whether its tunnel is encrypted.
  const char *status_card_key() const;
  const std::string &country() const { return m_country; }
  bool connect_polling() const { return m_connect_poll != nullptr; }
  bool disconnect_polling() const { return m_disconnect_poll != nullptr; }
  bool watching() const { return m_watch != nullptr; }

 private:
  void connect_tick();
  void disconnect_tick();
  void watch_reading(const api_zark_status &file);
  // Also starts or ends the watch.
  void set_status(connect_status status);
  void snack(const char *key);
  // A status reading that still reaches this object when it arrives.
  void read_status(std::function<void(main_page_logic &, const api_zark_status &)> fn);

  ui_clock &m_clock;
  status_source &m_status_source;
  daemon_control &m_daemon;
  ui_prefs &m_prefs;
  main_page_events m_events;

  connect_status m_status = connect_status::disconnected;
  std::string m_country;
  int m_connect_ticks = 0;
  int m_disconnect_ticks = 0;
  // The disconnect poll's last reading still showed the client connected.
  bool m_disconnect_saw_client = false;
  // The reading that showed the connection said its tunnel is encrypted.
  bool m_encrypted = false;
  std::unique_ptr<ui_timer> m_connect_poll;
  std::unique_ptr<ui_timer> m_disconnect_poll;
  std::unique_ptr<ui_timer> m_watch;
  life_token<main_page_logic> m_self{this};  // completions check it before acting
};

}  // namespace vel::ui

#endif
