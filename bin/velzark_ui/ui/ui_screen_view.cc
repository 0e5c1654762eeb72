/*
 * ui_screen_view: the navigation stack (a Gtk::Stack holding the pages, top
 * page visible), the snack bar under it, and the shared services.
 * Thread: the UI thread.
 */
#include "ui_screen_view.h"

#include "api_hosts.h"
#include "api_zark_status.h"
#include "http_soup.h"
#include "libzark.h"
#include "problem_report_logic.h"
#include "ui_i18n.h"
#include "ui_log.h"
#include "ui_prefs.h"
#include "ui_screen_pages.h"
#include "ui_screen_parts.h"
#include "ui_screen_snack.h"
#include "ui_start.h"
#include "ui_timer.h"
#include "url_opener.h"
#include "vtc_log.h"
#include "web_api.h"

namespace vel::ui {

namespace {
// "Submitting..." stays until the report's answer hides it.
constexpr std::chrono::hours k_submitting_time{24 * 365};
constexpr std::chrono::milliseconds k_submitted_time{5000};
}  // namespace

// Declared in the order they depend on each other; destroyed in reverse.
struct screen_view::services {
  explicit services(screen_view &view)
      : api(http, default_api_hosts()),
        reports(api, prefs, logs,
                report_events{[&view] {
                                view.m_submitting.push_back(view.show_snack(snack_request{
                                    tr("Submitting..."), true, k_submitting_time, "", {}}));
                              },
                              [&view] {
                                if (view.m_submitting.empty()) return;
                                view.hide_snack(view.m_submitting.front());
                                view.m_submitting.pop_front();
                              },
                              [&view](std::optional<std::string> url) {
                                view.on_report_taken(std::move(url));
                              },
                              [&view](const std::string &text) {
                                if (!text.empty()) view.show_snack(snack_request{text});
                              }}) {}

  ui_prefs prefs;
  http_soup http;
  web_api api;
  glib_clock clock;
  gio_status_reader status;
  libzark_control daemon;
  gio_url_opener opener;
  gio_report_log_reader logs;  // the working directory's
  problem_report_logic reports;
};

screen_view::screen_view(std::vector<std::string> args)
    : m_args(std::move(args)), m_frame(Gtk::ORIENTATION_VERTICAL) {
  m_services = std::make_unique<services>(*this);
  m_snack = std::make_unique<snack_bar>(m_services->clock);
  m_stack.set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  m_stack.set_hexpand(true);
  m_stack.set_vexpand(true);
  m_frame.pack_start(m_stack, Gtk::PACK_EXPAND_WIDGET);
  // While the bar slides in, the pages give up the height it takes, frame by
  // frame; a bar laid over them would hide the connect button.
  m_frame.pack_end(m_snack->widget(), Gtk::PACK_SHRINK);
  m_stack.show();
  m_frame.set_can_focus(true);
}

screen_view::~screen_view() {
  // Pages hold references into the services and the snack bar.
  m_pages.clear();
  m_graveyard.clear();
  m_snack.reset();
  m_services.reset();
}

void screen_view::start() {
  install_screen_style();
  // The shell has already entered the working directory. From here on the
  // program's output goes to its logs; a missing library is logged there and
  // the screens still come up, their daemon requests doing nothing.
  ui_start(m_services->prefs);
  vtc_log(ui_log(), 2, "Screens started with %zu argument(s).", m_args.size());
  place(stacked{make_logo_page(*this), {}, {}});
}

ui_prefs &screen_view::prefs() { return m_services->prefs; }
web_api &screen_view::api() { return m_services->api; }
ui_clock &screen_view::clock() { return m_services->clock; }
status_source &screen_view::status() { return m_services->status; }
daemon_control &screen_view::daemon() { return m_services->daemon; }
url_opener &screen_view::opener() { return m_services->opener; }
problem_report_logic &screen_view::reports() { return m_services->reports; }

void screen_view::set_report_taken_hook(const page *owner, std::function<void()> hook) {
  m_report_taken_owner = owner;
  m_report_taken = std::move(hook);
}

void screen_view::drop_report_taken_hook(const page *owner) {
  if (owner != m_report_taken_owner) return;
  m_report_taken_owner = nullptr;
  m_report_taken = nullptr;
}

void screen_view::on_report_taken(std::optional<std::string> url) {
  snack_request request{tr("Submitted."), false, k_submitted_time, tr("View"), {}};
  request.action = [this, url] {
    if (url) open_page(m_services->opener, *url);
  };
  show_snack(std::move(request));
  if (m_report_taken) m_report_taken();
}

void screen_view::place(stacked entry) {
  entry.name = "page" + std::to_string(++m_page_count);
  page &p = *entry.p;
  p.root().show();
  m_stack.add(p.root(), entry.name);
  m_stack.set_visible_child(entry.name);
  m_pages.push_back(std::move(entry));
  p.start(m_pages.size() > 1);
}

void screen_view::push(std::unique_ptr<page> p, std::function<void()> on_popped) {
  place(stacked{std::move(p), std::move(on_popped), {}});
}

void screen_view::replace(std::unique_ptr<page> p) {
  if (m_pages.empty()) {
    place(stacked{std::move(p), {}, {}});
    return;
  }
  stacked old = std::move(m_pages.back());
  m_pages.pop_back();
  // The replaced page's return action goes on with its successor.
  place(stacked{std::move(p), std::move(old.on_popped), {}});
  m_stack.remove(old.p->root());
  bury(std::move(old.p));
}

void screen_view::pop() {
  if (m_pages.size() < 2) return;
  stacked top = std::move(m_pages.back());
  m_pages.pop_back();
  m_stack.set_visible_child(m_pages.back().name);
  m_stack.remove(top.p->root());
  bury(std::move(top.p));
  if (top.on_popped) top.on_popped();
}

void screen_view::refresh_all() {
  for (stacked &entry : m_pages) entry.p->refresh();
}

void screen_view::bury(std::unique_ptr<page> p) {
  m_graveyard.push_back(std::move(p));
  if (m_graveyard.size() > 1) return;  // already scheduled
  glib_run_soon(m_self.guard([](screen_view &self) { self.m_graveyard.clear(); }));
}

snack_id screen_view::show_snack(snack_request request) {
  return m_snack->show(std::move(request));
}

void screen_view::hide_snack(snack_id id) { m_snack->hide(id); }

}  // namespace vel::ui
