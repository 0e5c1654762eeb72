/*
 * ui_screen_country: the exit country list. A progress circle while the
 * list call is under way, the error's text when it failed, and otherwise one
 * row per offered code; a tap stores the code and closes the screen.
 * Thread: the UI thread.
 */
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include "country_logic.h"
#include "ui_i18n.h"
#include "ui_screen_pages.h"
#include "ui_screen_parts.h"

namespace vel::ui {

namespace {

// Draws the state of country_logic as a spinner, a message or a scrolled list, the children of one
// stack. The constructor builds the widgets and draws once; start() then sets the logic going, and
// the callback given to it leads back to refresh(), which picks the child by the current state. A
// tap on a row goes through choose(), which hands the code to the logic, shows the text it returns
// and pops the page.
class country_page : public titled_page {
 public:
  explicit country_page(screen_context &ctx)
      : titled_page(ctx), m_logic(ctx.api(), ctx.prefs(), [this] { refresh(); }) {
    m_spinner.set_halign(Gtk::ALIGN_CENTER);
    m_spinner.set_valign(Gtk::ALIGN_CENTER);
    m_message.set_line_wrap(true);
    m_message.set_justify(Gtk::JUSTIFY_CENTER);
    m_message.set_margin_start(16);
    m_message.set_margin_end(16);
    m_list.set_orientation(Gtk::ORIENTATION_VERTICAL);
    m_scroll.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    m_scroll.add(m_list);
    m_body.add(m_spinner, "pending");
    m_body.add(m_message, "message");
    m_body.add(m_scroll, "list");
    root().pack_start(m_body, Gtk::PACK_EXPAND_WIDGET);
    // Must come before refresh(): a stack cannot switch to a child that is not itself visible.
    root().show_all();
    refresh();
  }

  void refresh() override {
    set_title(tr("Country"));
    switch (m_logic.current()) {
      case country_logic::state::pending:
        m_spinner.start();
        m_body.set_visible_child("pending");
        return;
      case country_logic::state::failed:
        show_message(m_logic.error());
        return;
      case country_logic::state::no_list:
        show_message(k_country_no_list);
        return;
      case country_logic::state::listed:
        m_spinner.stop();
        fill_list();
        m_body.set_visible_child("list");
        return;
    }
  }

  void start(bool can_go_back) override {
    titled_page::start(can_go_back);
    m_logic.start();
  }

 private:
  void show_message(const std::string &text) {
    m_spinner.stop();
    // Set as plain text, so an error holding markup characters is shown literally.
    m_message.set_text(text);
    m_body.set_visible_child("message");
  }

  // The rows are drawn again at every refresh, in sorted order.
  void fill_list() {
    // Deleting a row also takes it out of m_list; get_children() returns a separate vector, so the
    // loop is not disturbed.
    for (Gtk::Widget *row : m_list.get_children()) delete row;
    for (const country_row &row : m_logic.rows()) {
      auto *button = Gtk::make_managed<Gtk::Button>(row.text);
      button->set_relief(Gtk::RELIEF_NONE);
      if (auto *label = dynamic_cast<Gtk::Label *>(button->get_child())) {
        label->set_xalign(0);
        if (row.named) label->get_style_context()->add_class("velzark-mono");
      }
      // The code is copied into the handler, which outlives the loop and its row reference.
      button->signal_clicked().connect([this, code = row.code] { choose(code); });
      m_list.pack_start(*button, Gtk::PACK_SHRINK);
    }
    m_list.show_all();
  }

  void choose(const std::string &code) {
    // The logic takes the choice before the page is popped; nothing of the page is used after
    // pop().
    m_ctx.show_snack({m_logic.choose(code)});
    m_ctx.pop();
  }

  country_logic m_logic;
  Gtk::Stack m_body;
  Gtk::Spinner m_spinner;
  Gtk::Label m_message;
  Gtk::ScrolledWindow m_scroll;
  Gtk::Box m_list;
};

}  // namespace

std::unique_ptr<page> make_country_page(screen_context &ctx) {
  return std::make_unique<country_page>(ctx);
}

}  // namespace vel::ui
