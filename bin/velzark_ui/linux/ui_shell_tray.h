/*
 * ui_shell_tray: the indicator in the desktop's tray and its menu:
 * "Velzark UI" shows and raises the window, "Exit" ends the process at once.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SHELL_TRAY_H
#define VELZARK_UI_SHELL_TRAY_H

#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>

#include <memory>

namespace Gtk {
class Window;
}

namespace vel::ui {

class shell_tray {
 public:
  // window must outlive the tray (both live as long as the process).
  explicit shell_tray(Gtk::Window &window);
  ~shell_tray();
  shell_tray(const shell_tray &) = delete;
  shell_tray &operator=(const shell_tray &) = delete;

 private:
  struct indicator_unref {
    void operator()(void *indicator) const;
  };

  Gtk::Window &m_window;
  Gtk::Menu m_menu;
  Gtk::MenuItem m_show_item;
  Gtk::SeparatorMenuItem m_separator;
  Gtk::MenuItem m_exit_item;
  std::unique_ptr<void, indicator_unref> m_indicator;
};

}  // namespace vel::ui

#endif
