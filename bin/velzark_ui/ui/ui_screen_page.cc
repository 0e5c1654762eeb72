/*
 * ui_screen_page: the page base; its root box is what the navigation stack
 * shows.
 * Thread: the UI thread.
 */
#include "ui_screen_page.h"

namespace vel::ui {

page::page() : m_root(Gtk::ORIENTATION_VERTICAL) {}
page::~page() = default;

titled_page::titled_page(screen_context &ctx) : m_ctx(ctx), m_back("go-previous-symbolic") {
  root().get_style_context()->add_class("velzark-page");
  root().pack_start(m_bar, Gtk::PACK_SHRINK);
  m_back.signal_clicked().connect([this] { m_ctx.pop(); });
}

void titled_page::start(bool can_go_back) {
  if (can_go_back) m_bar.set_leading(m_back);
}

void titled_page::set_title(const std::string &title) {
  m_bar.set_title(title);
  m_back.set_tip("Back");
}

}  // namespace vel::ui
