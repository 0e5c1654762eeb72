/*
 * ui_shell_titlebar: the window manager is asked through GDK's X11 back-end;
 * gtkmm has no wrapper for it, so the plain GDK calls are used.
 * Thread: the UI thread.
 */
#include "ui_shell_titlebar.h"

#include <gtkmm/headerbar.h>
#include <gtkmm/window.h>
// Xlib's macros clash with gtkmm's names: it comes after them.
#include <gdk/gdkx.h>

namespace vel::ui {

bool wants_header_bar(bool x11, std::string_view wm_name) {
  return !x11 || wm_name == "GNOME Shell";
}

void apply_window_title(Gtk::Window &window) {
  GdkScreen *screen = window.get_screen()->gobj();
  bool x11 = GDK_IS_X11_SCREEN(screen);
  const char *wm = x11 ? gdk_x11_screen_get_window_manager_name(screen) : nullptr;
  if (!wants_header_bar(x11, wm != nullptr ? wm : "")) {
    window.set_title(k_window_title);
    return;
  }
  // The window keeps the header bar for its life.
  auto *bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->show();
  bar->set_title(k_window_title);
  bar->set_show_close_button(true);
  window.set_titlebar(*bar);
}

}  // namespace vel::ui
