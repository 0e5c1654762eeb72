/*
 * ui_shell_app: the application is named "Velzark" to the desktop; activation
 * builds the window (title by the window-manager rule, 320 by 568, icon),
 * then the tray and the screens' view. Closing the window only hides it: the
 * window keeps the application alive, and the tray brings it back.
 * Thread: the UI thread.
 */
#include "ui_shell_app.h"

#include <gdk/gdk.h>
#include <glib.h>

#include "ui_screen_view.h"
#include "ui_shell_titlebar.h"
#include "ui_shell_tray.h"
#include "zark_build.h"

namespace vel::ui {

namespace {
constexpr int k_window_width = 320;  // pixels
constexpr int k_window_height = 568;
constexpr const char *k_window_icon = ZARK_DIR_DATA "/favicon.png";
// The product's name, never translated; the window keeps its own title.
constexpr const char *k_app_title = "Velzark";
}  // namespace

Glib::RefPtr<shell_app> shell_app::create() { return Glib::RefPtr<shell_app>(new shell_app()); }

shell_app::shell_app()
    : Glib::ObjectBase("MyApplication"), Gtk::Application(k_app_id, Gio::APPLICATION_NON_UNIQUE) {
  // Task switchers, docks and window lists name the program by these, not by
  // the window's title: without them they show "velzark_ui". The class must
  // be set before the toolkit starts, which otherwise derives it from the
  // program's file name.
  g_set_application_name(k_app_title);
  gdk_set_program_class(k_app_title);
}

// The view and the tray hold references to the window: they go first.
shell_app::~shell_app() {
  m_view.reset();
  m_tray.reset();
  m_window.reset();
}

bool shell_app::local_command_line_vfunc(char **&arguments, int &exit_status) {
  m_args.clear();
  for (char **arg = arguments != nullptr && arguments[0] != nullptr ? arguments + 1 : arguments;
       arg != nullptr && *arg != nullptr; ++arg) {
    m_args.emplace_back(*arg);
  }
  try {
    register_application();
  } catch (const Glib::Error &error) {
    g_warning("Failed to register: %s", error.what().c_str());
    exit_status = 1;
    return true;
  }
  activate();
  exit_status = 0;
  return true;
}

void shell_app::on_activate() {
  if (m_window) {
    m_window->present();
    return;
  }
  m_window = std::make_unique<Gtk::ApplicationWindow>();
  // gtkmm's add_window() lets a window go from the application once it is
  // hidden, which ends the program with its last window; closing only hides
  // ours, so the plain call keeps the window, and the program, in place.
  gtk_application_add_window(gobj(), GTK_WINDOW(m_window->gobj()));
  apply_window_title(*m_window);
  m_window->set_default_size(k_window_width, k_window_height);
  try {
    m_window->set_icon_from_file(k_window_icon);
  } catch (const Glib::Error &) {
    // Without the icon file the window simply has none.
  }
  m_window->show();

  // The close button hides the window; the process goes on in the tray.
  m_window->signal_delete_event().connect([this](GdkEventAny *) {
    m_window->hide();
    return true;
  });
  m_tray = std::make_unique<shell_tray>(*m_window);

  m_view = std::make_unique<screen_view>(m_args);
  m_view->widget().show();
  m_window->add(m_view->widget());
  m_view->start();
  m_view->widget().grab_focus();
}

}  // namespace vel::ui
