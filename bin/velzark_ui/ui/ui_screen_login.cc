/*
 * ui_screen_login: the sign-in form. The button turns into a progress circle
 * while the request is under way and cannot be pressed again until the reply
 * has been handled; a refusal or a failure is told in a snack bar.
 * Thread: the UI thread.
 */
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include "api_hosts.h"
#include "signin_logic.h"
#include "ui_i18n.h"
#include "ui_screen_pages.h"
#include "ui_screen_parts.h"
#include "url_opener.h"
#include "web_api.h"

namespace vel::ui {

namespace {

// A caption above an input field, the field's accessible name too.
struct labelled_entry {
  Gtk::Label caption;
  Gtk::Entry entry;

  // Caption and field go into the caller's box as two neighbours, without a box of their own. Both
  // are members here, not managed widgets, so this struct owns them and must live as long as they
  // are on screen.
  void pack_into(Gtk::Box &box) {
    caption.set_xalign(0);
    box.pack_start(caption, Gtk::PACK_SHRINK);
    box.pack_start(entry, Gtk::PACK_SHRINK);
  }
  // May be called again on a filled form: it changes the caption and the placeholder, not what the
  // user has typed.
  void set_texts(const std::string &label, const std::string &hint) {
    caption.set_text(label);
    entry.set_placeholder_text(hint);
    set_accessible_name(entry, label);
  }
};

// The form only collects input and hands it to login_logic, which answers through the callbacks in
// login_events: the loading flag goes to show_loading(), a text goes to a snack bar, and success
// replaces this page with the main one.
class login_page : public titled_page {
 public:
  explicit login_page(screen_context &ctx)
      : titled_page(ctx),
        m_logic(ctx.api(), ctx.prefs(),
                login_events{[this](bool loading) { show_loading(loading); },
                             [this](const std::string &text) { m_ctx.show_snack({text}); },
                             [this] { m_ctx.replace(make_main_page(m_ctx)); }}),
        m_form(Gtk::ORIENTATION_VERTICAL, 6),
        m_links(Gtk::ORIENTATION_HORIZONTAL, 12) {
    load_logo(m_logo);
    m_form.set_border_width(16);
    m_form.pack_start(m_logo, Gtk::PACK_SHRINK, 8);
    m_username.pack_into(m_form);
    m_password.pack_into(m_form);
    m_password.entry.set_visibility(false);
    m_password.entry.set_invisible_char(U'•');
    m_password.entry.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
    m_form.pack_start(m_remember, Gtk::PACK_SHRINK);
    // Signalled on a change only, so until the first click the logic goes by its own starting
    // value.
    m_remember.signal_toggled().connect([this] { m_logic.set_remember(m_remember.get_active()); });

    // Text and spinner share one stack inside the button. A stack takes the size of its largest
    // child by default, so the button does not jump when the face changes.
    m_login_face.add(m_login_text, "text");
    m_login_face.add(m_login_spinner, "busy");
    m_login.add(m_login_face);
    m_login.signal_clicked().connect(
        [this] { m_logic.press(m_username.entry.get_text(), m_password.entry.get_text()); });
    // Enter in the password field takes the same path as a click, so the fields are read in one
    // place.
    m_password.entry.signal_activate().connect([this] { m_login.clicked(); });
    m_form.pack_start(m_login, Gtk::PACK_SHRINK, 6);

    m_forgot.signal_clicked().connect([this] { open(account_page::find_pwd); });
    m_signup.signal_clicked().connect([this] { open(account_page::signup); });
    m_forgot.set_relief(Gtk::RELIEF_NONE);
    m_signup.set_relief(Gtk::RELIEF_NONE);
    m_links.set_halign(Gtk::ALIGN_CENTER);
    m_links.pack_start(m_forgot, Gtk::PACK_SHRINK);
    m_links.pack_start(m_signup, Gtk::PACK_SHRINK);
    m_form.pack_start(m_links, Gtk::PACK_SHRINK);

    root().pack_start(m_form, Gtk::PACK_EXPAND_WIDGET);
    root().show_all();
    m_login_face.set_visible_child("text");
    refresh();
  }

  // Sets texts only; the typed name and password, the tick and the button's face survive a redraw.
  void refresh() override {
    set_title(tr("Velzark"));
    m_username.set_texts(tr("Username"), tr("Enter username."));
    m_password.set_texts(tr("Password"), tr("Enter password."));
    m_remember.set_label(tr("Remember me"));
    m_login_text.set_text(tr("Login"));
    // The button's child is a stack and not a plain label, so its name is set explicitly, and
    // stays the same while the spinner shows.
    set_accessible_name(m_login, tr("Login"));
    m_forgot.set_label(tr("Forgot Password"));
    m_signup.set_label(tr("Sign Up"));
  }

  void start(bool can_go_back) override {
    titled_page::start(can_go_back);
    m_username.entry.grab_focus();
  }

 private:
  // Switches sensitivity, spinner and face together. The logic must report false after every true,
  // on failures too, or the button stays dead.
  void show_loading(bool loading) {
    m_login.set_sensitive(!loading);
    if (loading) {
      m_login_spinner.start();
      m_login_face.set_visible_child("busy");
    } else {
      m_login_spinner.stop();
      m_login_face.set_visible_child("text");
    }
  }

  // The address is put together at each click from the hosts the API object gives at that moment.
  // Whether the browser opened is not looked at here.
  void open(account_page which) {
    open_page(m_ctx.opener(), account_page_url(m_ctx.api().hosts(), which));
  }

  login_logic m_logic;
  Gtk::Box m_form;
  Gtk::Image m_logo;
  labelled_entry m_username;
  labelled_entry m_password;
  Gtk::CheckButton m_remember;
  Gtk::Button m_login;
  Gtk::Stack m_login_face;
  Gtk::Label m_login_text;
  Gtk::Spinner m_login_spinner;
  Gtk::Box m_links;
  Gtk::Button m_forgot;
  Gtk::Button m_signup;
};

}  // namespace

std::unique_ptr<page> make_login_page(screen_context &ctx) {
  return std::make_unique<login_page>(ctx);
}

}  // namespace vel::ui
