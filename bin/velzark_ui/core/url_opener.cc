/*
 * url_opener: browser pages through GIO's default handler for the scheme.
 * Thread: the UI thread.
 */
#include "url_opener.h"

#include <gio/gio.h>

#include "ui_log.h"
#include "vtc_log.h"

namespace vel::ui {

bool gio_url_opener::open(const std::string &url) {
  GError *error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (!ok) {
    vtc_log(ui_log(), 2, "launcher: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return ok;
}

bool open_page(url_opener &opener, const std::string &url) {
  if (opener.open(url)) return true;
  vtc_log(ui_log(), 0, "VELEC_09340: Could not launch %s", url.c_str());
  return false;
}

}  // namespace vel::ui
