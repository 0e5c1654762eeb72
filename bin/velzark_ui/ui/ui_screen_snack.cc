/*
 * ui_screen_snack: one snack bar on screen; the next waits until the current
 * one's time is up, it is hidden, or its action was pressed.
 * Thread: the UI thread.
 */
#include "ui_screen_snack.h"

#include "ui_log.h"
#include "ui_screen_parts.h"
#include "vtc_log.h"

namespace vel::ui {

snack_bar::snack_bar(ui_clock &clock) : m_clock(clock), m_box(Gtk::ORIENTATION_HORIZONTAL, 8) {
  m_revealer.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  m_revealer.set_valign(Gtk::ALIGN_END);
  m_revealer.set_halign(Gtk::ALIGN_FILL);
  m_revealer.set_reveal_child(false);
  m_revealer.set_no_show_all(true);
  m_box.get_style_context()->add_class("velzark-snack");
  // Lets assistive technology (and the window tests) find the bar's text.
  set_accessible_name(m_box, "Snack bar");
  m_label.set_line_wrap(true);
  m_label.set_xalign(0);
  m_label.set_hexpand(true);
  m_action.set_relief(Gtk::RELIEF_NONE);
  m_action.get_style_context()->add_class("velzark-snack-action");
  m_action.signal_clicked().connect([this] {
    if (!m_current) return;
    // The action may show another snack bar: run it once this one is gone.
    std::function<void()> action = m_current->request.action;
    hide_current();
    if (action) action();
  });
  m_box.pack_start(m_spinner, Gtk::PACK_SHRINK);
  m_box.pack_start(m_label, Gtk::PACK_EXPAND_WIDGET);
  m_box.pack_end(m_action, Gtk::PACK_SHRINK);
  m_revealer.add(m_box);
  m_box.show();
  m_label.show();
}

snack_bar::~snack_bar() = default;

snack_id snack_bar::show(snack_request request) {
  snack_id id = m_next_id++;
  if (m_waiting.size() >= k_max_waiting) {
    vtc_log(ui_log(), 1, "VELEC_09501: Snack bar \"%s\" dropped: too many waiting.",
            m_waiting.front().request.text.c_str());
    m_waiting.pop_front();
  }
  m_waiting.push_back(entry{id, std::move(request)});
  if (!m_current) show_next();
  return id;
}

void snack_bar::hide_current() {
  if (!m_current) return;
  m_timer.reset();
  m_current.reset();
  m_spinner.stop();
  show_next();
}

void snack_bar::hide(snack_id id) {
  if (m_current && m_current->id == id) {
    hide_current();
    return;
  }
  std::erase_if(m_waiting, [id](const entry &e) { return e.id == id; });
}

void snack_bar::show_next() {
  if (m_waiting.empty()) {
    m_revealer.set_reveal_child(false);
    m_revealer.hide();
    return;
  }
  m_current = std::make_unique<entry>(std::move(m_waiting.front()));
  m_waiting.pop_front();
  const snack_request &request = m_current->request;
  m_label.set_text(request.text);
  m_spinner.set_visible(request.busy);
  if (request.busy) m_spinner.start();
  m_action.set_label(request.action_label);
  m_action.set_visible(!request.action_label.empty());
  m_revealer.show();
  m_revealer.set_reveal_child(true);
  if (request.display_time < k_until_hidden) {
    m_timer = m_clock.after(request.display_time, [this] { hide_current(); });
  }
}

}  // namespace vel::ui
