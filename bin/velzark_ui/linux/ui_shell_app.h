/*
 * ui_shell_app: the desktop program's application object. It is created
 * non-unique (the pid file keeps the program single, not the toolkit), keeps
 * the program's arguments for the screens, and on activation builds the one
 * window, the tray indicator and the screens' view.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SHELL_APP_H
#define VELZARK_UI_SHELL_APP_H

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

#include <memory>
#include <string>
#include <vector>

namespace vel::ui {

class screen_view;
class shell_tray;

class shell_app : public Gtk::Application {
 public:
  static constexpr const char *k_app_id = "net.velmoor.velzark_ui";

  static Glib::RefPtr<shell_app> create();
  ~shell_app() override;

 protected:
  shell_app();
  // Always reports the command line as handled: registers and activates here.
  bool local_command_line_vfunc(char **&arguments, int &exit_status) override;
  void on_activate() override;

 private:
  // Arguments after the program name, handed to the screens unchanged.
  std::vector<std::string> m_args;
  // Created on the first activation and kept for the life of the process;
  // the view and the tray refer to the window, so they go first.
  std::unique_ptr<Gtk::ApplicationWindow> m_window;
  std::unique_ptr<shell_tray> m_tray;
  std::unique_ptr<screen_view> m_view;
};

}  // namespace vel::ui

#endif
