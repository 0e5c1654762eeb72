/*
 * ui_screen_page: the page base; its root box is what the navigation stack
 * shows.
 * Thread: the UI thread.
 */
#include "ui_screen_page.h"

namespace vel::ui {

page::page() : m_root(Gtk::ORIENTATION_VERTICAL) {}
page::~page() = default;

}  // namespace vel::ui
