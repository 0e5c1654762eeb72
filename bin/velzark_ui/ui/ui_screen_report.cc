/*
 * ui_screen_report: the problem report form. The report itself is sent by
 * the view's problem_report_logic, so its answer is told even when this
 * screen has been left in the meantime.
 * Thread: the UI thread.
 */
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include "api_hosts.h"
#include "problem_report_logic.h"
#include "ui_i18n.h"
#include "ui_screen_pages.h"
#include "ui_screen_parts.h"
#include "url_opener.h"
#include "web_api.h"

namespace vel::ui {

namespace {

class report_page : public titled_page {
 public:
  explicit report_page(screen_context &ctx)
      : titled_page(ctx), m_form(Gtk::ORIENTATION_VERTICAL, 8) {
    m_form.set_border_width(16);
    m_form.pack_start(m_description, Gtk::PACK_SHRINK);
    m_send.set_halign(Gtk::ALIGN_END);
    m_send.signal_clicked().connect([this] { m_ctx.reports().send(m_description.get_text()); });
    m_form.pack_start(m_send, Gtk::PACK_SHRINK);
    // The user sees what leaves the machine before pressing "Send".
    m_what.set_line_wrap(true);
    m_what.set_xalign(0);
    m_form.pack_start(m_what, Gtk::PACK_SHRINK);
    m_topics.set_relief(Gtk::RELIEF_NONE);
    m_topics.set_margin_top(24);
    m_topics.signal_clicked().connect([this] {
      open_page(m_ctx.opener(), account_page_url(m_ctx.api().hosts(), account_page::my_topics));
    });
    m_form.pack_start(m_topics, Gtk::PACK_SHRINK);
    root().pack_start(m_form, Gtk::PACK_EXPAND_WIDGET);
    root().show_all();
    ctx.set_report_taken_hook(this, [this] { m_description.set_text(""); });
    refresh();
  }

  ~report_page() override { m_ctx.drop_report_taken_hook(this); }

  void refresh() override {
    set_title(tr("Problem Report"));
    m_description.set_placeholder_text(tr("Explain your problem here."));
    set_accessible_name(m_description, tr("Explain your problem here."));
    m_send.set_label(tr("Send"));
    m_what.set_text(tr(k_report_what_is_sent));
    m_topics.set_label(tr("Check my topics"));
  }

  void start(bool can_go_back) override {
    titled_page::start(can_go_back);
    m_description.grab_focus();
  }

 private:
  Gtk::Box m_form;
  Gtk::Entry m_description;
  Gtk::Button m_send;
  Gtk::Label m_what;
  Gtk::Button m_topics;
};

}  // namespace

std::unique_ptr<page> make_report_page(screen_context &ctx) {
  return std::make_unique<report_page>(ctx);
}

}  // namespace vel::ui
