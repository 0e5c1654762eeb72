/*
 * ui_screen_logo: the start screen. The logo and a status line on a dark
 * background while the saved sign-in is checked; then the main screen or the
 * login screen takes its place.
 * Thread: the UI thread.
 */
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "signin_logic.h"
#include "ui_i18n.h"
#include "ui_log.h"
#include "ui_screen_pages.h"
#include "vtc_log.h"
#include "zark_build.h"

namespace vel::ui {

namespace {

// Shows the logo above a status line until start_logic has decided where to go. start() runs the
// logic, whose callbacks store a new status key and redraw, replace the page with the main or the
// login screen, or show a snack bar. load_logo() serves the login form as well.
constexpr const char *k_logo_file = ZARK_DIR_DATA "/logo.png";

class logo_page : public page {
 public:
  explicit logo_page(screen_context &ctx)
      : m_ctx(ctx),
        m_logic(ctx.clock(), ctx.api(), ctx.prefs(),
                start_events{
                    [this](const std::string &key) {
                      // The key is kept, not its translation, so that a later refresh() can
                      // translate it anew.
                      m_status_key = key;
                      refresh();
                    },
                    [this] { m_ctx.replace(make_main_page(m_ctx)); },
                    [this] { m_ctx.replace(make_login_page(m_ctx)); },
                    [this](const std::string &text) { m_ctx.show_snack(snack_request{text}); }}) {
    root().get_style_context()->add_class("velzark-logo-page");
    root().set_orientation(Gtk::ORIENTATION_VERTICAL);
    root().set_spacing(16);
    load_logo(m_logo);
    // Both widgets share the spare height; the logo sits at the bottom of its part and the status
    // at the top of the other, so they meet 16 pixels apart.
    m_logo.set_valign(Gtk::ALIGN_END);
    m_logo.set_vexpand(true);
    m_status.set_valign(Gtk::ALIGN_START);
    m_status.set_vexpand(true);
    root().pack_start(m_logo, Gtk::PACK_EXPAND_WIDGET);
    root().pack_start(m_status, Gtk::PACK_EXPAND_WIDGET);
    root().show_all();
    refresh();
  }

  void refresh() override { m_status.set_text(tr(m_status_key)); }
  void start(bool) override { m_logic.run(); }

 private:
  screen_context &m_ctx;
  start_logic m_logic;
  Gtk::Image m_logo;
  Gtk::Label m_status;
  std::string m_status_key = "Loading...";
};

}  // namespace

// A file that cannot be read is logged and leaves the image as it was; the page goes on without a
// logo.
void load_logo(Gtk::Image &image) {
  try {
    image.set(Gdk::Pixbuf::create_from_file(k_logo_file));
  } catch (const Glib::Error &error) {
    vtc_log(ui_log(), 1, "VELEC_09500: logo %s not loaded: %s", k_logo_file, error.what().c_str());
  }
}

std::unique_ptr<page> make_logo_page(screen_context &ctx) {
  return std::make_unique<logo_page>(ctx);
}

}  // namespace vel::ui
