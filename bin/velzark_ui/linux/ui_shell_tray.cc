/*
 * ui_shell_tray: the indicator through libayatana-appindicator3 (plain C
 * calls; there is no C++ binding). Its icon "favicon" is looked up in the
 * install's data folder.
 * Thread: the UI thread; both menu handlers run on it.
 */
#include "ui_shell_tray.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "zark_build.h"

namespace vel::ui {

namespace {
constexpr const char *k_indicator_id = "velzark_ui";
constexpr const char *k_icon_name = "favicon";
constexpr const char *k_icon_folder = ZARK_DIR_DATA "/";
constexpr const char *k_guide = "Free VPN by Velmoor Networks.";
}  // namespace

void shell_tray::indicator_unref::operator()(void *indicator) const { g_object_unref(indicator); }

shell_tray::shell_tray(Gtk::Window &window)
    : m_window(window), m_show_item("Velzark UI"), m_exit_item("Exit") {
  // With no tray on the session bus the library falls back to a legacy tray
  // icon, and looks for the icon folder in the default theme's search path
  // with a loop that only stops on finding it: it reads past the end of the
  // path list otherwise (found as a crash under the address sanitizer, whose
  // heap has zeros there). With the folder already in the list the search
  // ends on it; the fallback icon needs the folder there in any case.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), k_icon_folder);
  AppIndicator *indicator = app_indicator_new_with_path(
      k_indicator_id, k_icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, k_icon_folder);
  m_indicator.reset(indicator);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_attention_icon_full(indicator, k_icon_name, k_guide);
  app_indicator_set_label(indicator, "Velzark", k_guide);
  app_indicator_set_title(indicator, "Velzark");

  m_show_item.signal_activate().connect([this] {
    m_window.show();
    m_window.present();
  });
  // Ends at once with no clean-up at all: the daemon keeps its mode, and the
  // pid file stays behind (its lock goes with the process).
  m_exit_item.signal_activate().connect([] { _exit(0); });
  m_menu.append(m_show_item);
  m_menu.append(m_separator);
  m_menu.append(m_exit_item);
  m_menu.show_all();
  app_indicator_set_menu(indicator, m_menu.gobj());
}

shell_tray::~shell_tray() = default;

}  // namespace vel::ui
