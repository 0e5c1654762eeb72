/*
 * ui_shell_titlebar: whether the window gets a header bar or a plain title.
 * GNOME Shell and display systems other than X11 draw no title bar of their
 * own for a client-side decorated window, so the program draws one; every
 * other X11 window manager decorates the window itself.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SHELL_TITLEBAR_H
#define VELZARK_UI_SHELL_TITLEBAR_H

#include <string_view>

namespace Gtk {
class Window;
}

namespace vel::ui {

inline constexpr const char *k_window_title = "Velzark UI";

// x11: the window's screen is an X11 screen; wm_name: what its window manager
// calls itself (ignored otherwise).
bool wants_header_bar(bool x11, std::string_view wm_name);

// Gives the window its title, by the rule above for the window's screen.
void apply_window_title(Gtk::Window &window);

}  // namespace vel::ui

#endif
