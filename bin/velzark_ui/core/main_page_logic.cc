/*
 * main_page_logic: the connect and disconnect polls and the watch of the
 * main screen (the state machine is drawn in main_page_logic.h).
 * Thread: the UI thread; ticks and readings are steps of its main loop.
 */
#include "main_page_logic.h"

#include "ui_prefs.h"

namespace vel::ui {

namespace {

struct state_look {
  const char *status_key;  // status card
  const char *button_key;  // connect button label
  bool busy;               // progress circle instead of the play icon
};

// In the order of connect_status.
constexpr state_look k_looks[] = {
    {"Disconnected", "Connect", false},     {"Connecting", "Connecting", true},
    {"Connected", "Disconnect", false},     {"Disconnecting", "Disconnecting", true},
    {"Reconnecting", "Reconnecting", true},
};

const state_look &look_of(connect_status status) { return k_looks[static_cast<size_t>(status)]; }

}  // namespace

const char *status_text_key(connect_status status) { return look_of(status).status_key; }
const char *button_text_key(connect_status status) { return look_of(status).button_key; }
bool button_busy(connect_status status) { return look_of(status).busy; }

const char *main_page_logic::status_card_key() const {
  if (m_status != connect_status::connected) return status_text_key(m_status);
  return m_encrypted ? "Connected, encrypted" : "Connected, not encrypted";
}

main_page_logic::main_page_logic(ui_clock &clock, status_source &status, daemon_control &daemon,
                                 ui_prefs &prefs, main_page_events events)
    : m_clock(clock),
      m_status_source(status),
      m_daemon(daemon),
      m_prefs(prefs),
      m_events(std::move(events)),
      m_country(k_no_country) {}

main_page_logic::~main_page_logic() = default;

void main_page_logic::start() {
  reload_country();
  read_status([](main_page_logic &self, const api_zark_status &file) {
    // Only a standing connection, confirmed by the service, changes anything;
    // a press in the meantime has already taken over.
    if (self.m_daemon.check() == 1 && file.client_connected == true &&
        self.m_status == connect_status::disconnected) {
      self.m_encrypted = file.client_encrypted == true;
      self.set_status(connect_status::connected);
    }
  });
}

void main_page_logic::reload_country() {
  m_country = m_prefs.get_string_or(k_pref_country_code, k_no_country);
  if (m_events.on_redraw) m_events.on_redraw();
}

void main_page_logic::press() {
  switch (m_status) {
    case connect_status::connecting:
    case connect_status::connected:
    case connect_status::reconnecting:
      m_daemon.client_stop();
      set_status(connect_status::disconnecting);
      m_disconnect_ticks = 0;
      m_disconnect_saw_client = false;
      m_disconnect_poll = m_clock.every(
          k_poll_period, m_self.guard([](main_page_logic &self) { self.disconnect_tick(); }));
      break;
    case connect_status::disconnected:
      m_country = m_prefs.get_string_or(k_pref_country_code, k_no_country);
      m_connect_ticks = 0;
      m_connect_poll = m_clock.every(
          k_poll_period, m_self.guard([](main_page_logic &self) { self.connect_tick(); }));
      set_status(connect_status::connecting);
      m_daemon.client_start(m_country);
      break;
    case connect_status::disconnecting:
      break;
  }
}

void main_page_logic::connect_tick() {
  if (++m_connect_ticks > k_poll_ticks) {
    m_connect_poll.reset();
    set_status(connect_status::disconnected);
    m_daemon.client_stop();
    snack("Connect is timed out.");
  }
  // This tick's reading counts even after the time-out above.
  read_status([](main_page_logic &self, const api_zark_status &file) {
    if (file.client_connected != true) return;
    self.m_connect_poll.reset();
    // A daemon that does not write the member has no encrypted tunnel.
    self.m_encrypted = file.client_encrypted == true;
    self.set_status(connect_status::connected);
    self.snack("Connected");
  });
}

void main_page_logic::disconnect_tick() {
  if (++m_disconnect_ticks > k_poll_ticks) {
    m_disconnect_poll.reset();
    snack("Failed to disconnect.");
    // Staying in disconnecting would leave a button that does nothing until
    // the program restarts. A client still up can be stopped again with the
    // button; anything else (client down, daemon silent) lets it connect anew.
    if (m_status == connect_status::disconnecting)
      set_status(m_disconnect_saw_client ? connect_status::connected
                                         : connect_status::disconnected);
    return;
  }
  read_status([](main_page_logic &self, const api_zark_status &file) {
    if (self.m_disconnect_poll) self.m_disconnect_saw_client = file.client_connected == true;
    if (file.server_listening != true) return;
    self.m_disconnect_poll.reset();
    self.set_status(connect_status::disconnected);
    self.snack("Disconnected");
  });
}

void main_page_logic::watch_reading(const api_zark_status &file) {
  // A reading of a watch that has ended since (a press, the client gone).
  if (!m_watch || !file.client_running || !file.client_connected) return;
  const bool gave_up = zark_client_gave_up(file.client_error.value_or(k_client_error_none));
  if (!*file.client_running || gave_up) {
    m_watch.reset();
    // A client that gave up still holds client mode: a new client_start
    // would be refused until it is stopped.
    if (gave_up && *file.client_running) m_daemon.client_stop();
    set_status(connect_status::disconnected);
    snack("Disconnected");
  } else if (*file.client_connected) {
    // A new exit node may speak the plain protocol where the last encrypted.
    const bool encrypted = file.client_encrypted == true;
    if (m_status != connect_status::reconnecting && encrypted == m_encrypted) return;
    m_encrypted = encrypted;
    if (m_status != connect_status::reconnecting) {
      if (m_events.on_redraw) m_events.on_redraw();
      return;
    }
    set_status(connect_status::connected);
    snack("Connected");
  } else if (m_status == connect_status::connected) {
    set_status(connect_status::reconnecting);
  }
}

void main_page_logic::set_status(connect_status status) {
  m_status = status;
  const bool up = status == connect_status::connected || status == connect_status::reconnecting;
  if (!up || m_disconnect_poll) {
    m_watch.reset();
  } else if (!m_watch) {
    m_watch = m_clock.every(k_poll_period, m_self.guard([](main_page_logic &self) {
      self.read_status(
          [](main_page_logic &me, const api_zark_status &file) { me.watch_reading(file); });
    }));
  }
  if (m_events.on_redraw) m_events.on_redraw();
}

void main_page_logic::snack(const char *key) {
  if (m_events.on_snack) m_events.on_snack(key);
}

void main_page_logic::read_status(
    std::function<void(main_page_logic &, const api_zark_status &)> fn) {
  m_status_source.read(m_self.guard(
      [fn = std::move(fn)](main_page_logic &self, std::optional<api_zark_status> file) {
        // An unreadable or half-written file: the next tick tries again.
        if (file) fn(self, *file);
      }));
}

}  // namespace vel::ui
