/*
 * ui_screen_main: the main screen: account, credits, status and country
 * cards, the connect button, and the side drawer with the account site's
 * pages and the logout. The connection state, its polls and its watch live in
 * main_page_logic; this file only draws what it says.
 * Thread: the UI thread.
 */
#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>
#include <gtkmm/separator.h>

#include "api_hosts.h"
#include "main_page_logic.h"
#include "main_page_text.h"
#include "ui_i18n.h"
#include "ui_life.h"
#include "ui_prefs.h"
#include "ui_screen_pages.h"
#include "ui_screen_parts.h"
#include "url_opener.h"
#include "web_api.h"

namespace vel::ui {

namespace {

// Builds the main screen once and from then on only rewrites it. The constructor decodes the saved
// sign-in, builds the content and the drawer, lays them over each other and draws. Later
// main_page_logic calls refresh(), which reads the connection status and country from it again and
// sets the texts, the icon and the spinner. Input runs the other way: the connect button goes to
// the logic, cards and settings push further pages, and drawer entries open the account site or
// log out.
std::string translate(std::string_view key) { return tr(key); }

// One entry of the drawer: icon and text.
class drawer_item : public Gtk::Button {
 public:
  // The icon is fixed here and the text comes later through set_text(). A button holds a single
  // child, so both go into a row.
  explicit drawer_item(const char *icon_name) : m_row(Gtk::ORIENTATION_HORIZONTAL, 16) {
    set_relief(Gtk::RELIEF_NONE);
    m_icon.set_from_icon_name(icon_name, Gtk::ICON_SIZE_BUTTON);
    m_label.set_xalign(0);
    m_row.pack_start(m_icon, Gtk::PACK_SHRINK);
    m_row.pack_start(m_label, Gtk::PACK_EXPAND_WIDGET);
    add(m_row);
  }
  void set_text(const std::string &text) {
    m_label.set_text(text);
    set_accessible_name(*this, text);
  }

 private:
  Gtk::Box m_row;
  Gtk::Image m_icon;
  Gtk::Label m_label;
};

// Handlers on the page's own widgets capture this directly, since those widgets go with the page.
// The callback handed to the screen context goes through m_self instead.
class main_page : public page {
 public:
  explicit main_page(screen_context &ctx)
      : m_ctx(ctx),
        m_logic(ctx.clock(), ctx.status(), ctx.daemon(), ctx.prefs(),
                main_page_events{[this] { refresh(); },
                                 [this](const std::string &key) { m_ctx.show_snack({tr(key)}); }}),
        m_menu("open-menu-symbolic"),
        m_settings("emblem-system-symbolic"),
        m_content(Gtk::ORIENTATION_VERTICAL),
        m_cards(Gtk::ORIENTATION_VERTICAL, 4),
        m_account_card("avatar-default-symbolic"),
        m_credits_card("auth-smartcard-symbolic"),
        m_status_card("emblem-ok-symbolic"),
        m_country_card("mark-location-symbolic", true),
        m_connect_face(Gtk::ORIENTATION_HORIZONTAL, 8),
        m_drawer_list(Gtk::ORIENTATION_VERTICAL, 2),
        m_buy_credits("auth-smartcard-symbolic"),
        m_buy_history("document-open-recent-symbolic"),
        m_edit_profile("document-edit-symbolic"),
        m_data_plan("network-transmit-receive-symbolic"),
        m_logout("system-log-out-symbolic") {
    root().get_style_context()->add_class("velzark-page");
    // With nothing saved, the decoder gets an empty JSON object. This is the only read: the
    // account and credits cards show this sign-in for as long as the page lives.
    m_signin = decode_saved_signin(ctx.prefs().get_string_or(k_pref_api_signin, "{}"));
    build_content();
    build_drawer();
    // Overlay children are stacked in the order they are added: the scrim covers the content and
    // the drawer lies on the scrim. The other way round, the scrim would take the clicks meant for
    // the drawer.
    m_overlay.add(m_content);
    m_overlay.add_overlay(m_scrim);
    m_overlay.add_overlay(m_drawer);
    root().pack_start(m_overlay, Gtk::PACK_EXPAND_WIDGET);
    root().show_all();
    // show_all() has just shown the scrim and the drawer too. Without this call after it, the page
    // would start with the scrim over its content.
    close_drawer();
    // Has to follow show_all(), which would otherwise bring back whichever of the connect icon and
    // spinner refresh() had hidden.
    refresh();
  }

  void refresh() override {
    m_bar.set_title(tr("Velzark"));
    m_menu.set_tip("Menu");
    m_settings.set_tip(tr("Settings"));
    m_account_card.set_title(tr("Account"));
    m_account_card.set_fitted_subtitle(account_subtitle(m_signin, translate));
    m_credits_card.set_title(tr("Credits"));
    m_credits_card.set_fitted_subtitle(credits_subtitle(m_signin, translate));
    m_status_card.set_title(tr("Status"));
    m_status_card.set_subtitle(tr(m_logic.status_card_key()));
    m_country_card.set_title(tr("Country"));
    m_country_card.set_subtitle(country_subtitle(m_logic.country(), translate));

    // Read once, so that the icon, the spinner and the word on the button agree with each other.
    connect_status status = m_logic.status();
    bool busy = button_busy(status);
    // One of the two is visible at a time: a busy status hides the icon and runs the spinner, any
    // other does the reverse.
    m_connect_icon.set_visible(!busy);
    m_connect_spinner.set_visible(busy);
    if (busy) {
      m_connect_spinner.start();
    } else {
      m_connect_spinner.stop();
    }
    // The visible word and the accessible name follow the status, while the tooltip stays
    // "Connect".
    std::string word = tr(button_text_key(status));
    m_connect_text.set_text(word);
    m_connect.set_tooltip_text(tr("Connect"));
    set_accessible_name(m_connect, word);

    m_credits_heading.set_text(tr("Credits"));
    m_account_heading.set_text(tr("Account"));
    m_buy_credits.set_text(tr("Buy Credits"));
    m_buy_history.set_text(tr("Buy History"));
    m_edit_profile.set_text(tr("Edit Profile"));
    m_data_plan.set_text(tr("Data Plan"));
    m_logout.set_text(tr("Logout"));
  }

  // The argument is not used: the leading place in the title bar holds the menu button, so there
  // is no way back to show.
  void start(bool) override { m_logic.start(); }

 private:
  void build_content() {
    m_bar.set_leading(m_menu);
    m_bar.set_trailing(m_settings);
    m_menu.signal_clicked().connect([this] {
      if (m_drawer.get_reveal_child()) {
        close_drawer();
      } else {
        open_drawer();
      }
    });
    m_settings.signal_clicked().connect([this] { m_ctx.push(make_settings_page(m_ctx)); });
    m_content.pack_start(m_bar, Gtk::PACK_SHRINK);

    m_cards.set_margin_top(8);
    for (card *c : {&m_account_card, &m_credits_card, &m_status_card, &m_country_card}) {
      m_cards.pack_start(*c, Gtk::PACK_SHRINK);
    }
    m_country_card.signal_clicked().connect([this] {
      // The country page works with a logic object of its own, so the callback has this page's
      // logic read the country again. The guard passes the page in as self, and the lambda
      // captures nothing.
      m_ctx.push(make_country_page(m_ctx),
                 m_self.guard([](main_page &self) { self.m_logic.reload_country(); }));
    });
    m_content.pack_start(m_cards, Gtk::PACK_EXPAND_WIDGET);

    m_connect_icon.set_from_icon_name("media-playback-start-symbolic", Gtk::ICON_SIZE_BUTTON);
    m_connect_face.set_halign(Gtk::ALIGN_CENTER);
    m_connect_face.pack_start(m_connect_icon, Gtk::PACK_SHRINK);
    m_connect_face.pack_start(m_connect_spinner, Gtk::PACK_SHRINK);
    m_connect_face.pack_start(m_connect_text, Gtk::PACK_SHRINK);
    m_connect.add(m_connect_face);
    m_connect.get_style_context()->add_class("velzark-connect");
    // Passed on in every state, busy ones included, as the button is never made insensitive here;
    // the logic decides what a press means.
    m_connect.signal_clicked().connect([this] { m_logic.press(); });
    // Packed from the end, which keeps the button at the bottom edge while the cards take the
    // spare height.
    m_content.pack_end(m_connect, Gtk::PACK_SHRINK);
  }

  void build_drawer() {
    m_scrim.get_style_context()->add_class("velzark-scrim");
    // An event box receives presses where a plain box would not. Returning true ends the handling
    // of the press here.
    m_scrim.signal_button_press_event().connect([this](GdkEventButton *) {
      close_drawer();
      return true;
    });
    m_drawer.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_RIGHT);
    // Keeps the drawer at the starting edge at its own width; the default alignment would stretch
    // it across the overlay.
    m_drawer.set_halign(Gtk::ALIGN_START);
    m_drawer.set_valign(Gtk::ALIGN_FILL);
    m_drawer_list.get_style_context()->add_class("velzark-drawer");
    // A minimum width, with the height left to the content. In the default window of 320 pixels, a
    // drawer of 240 leaves a strip of 80 in which a press on the scrim closes it.
    m_drawer_list.set_size_request(240, -1);
    m_drawer_list.pack_start(m_credits_heading, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_buy_credits, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_buy_history, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_divider1, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_account_heading, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_edit_profile, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_data_plan, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_divider2, Gtk::PACK_SHRINK);
    m_drawer_list.pack_start(m_logout, Gtk::PACK_SHRINK);
    m_drawer.add(m_drawer_list);

    m_buy_credits.signal_clicked().connect([this] { open(account_page::buy_credits); });
    m_buy_history.signal_clicked().connect([this] { open(account_page::buy_history); });
    m_edit_profile.signal_clicked().connect([this] { open(account_page::edit_profile); });
    m_data_plan.signal_clicked().connect([this] { open(account_page::data_plan); });
    m_logout.signal_clicked().connect([this] { logout(); });
  }

  // The drawer is shown before it is revealed, because a hidden revealer has no slide to play.
  void open_drawer() {
    m_scrim.show();
    m_drawer.show();
    m_drawer.set_reveal_child(true);
  }

  // Hiding at once cuts the slide short, so closing is immediate. The reveal flag is cleared as
  // well, since the menu button reads it to choose between opening and closing.
  void close_drawer() {
    m_drawer.set_reveal_child(false);
    m_drawer.hide();
    m_scrim.hide();
  }

  // A page that the browser could not open leaves the drawer open.
  void open(account_page which) {
    if (open_page(m_ctx.opener(), account_page_url(m_ctx.api().hosts(), which))) close_drawer();
  }

  // Forgets everything saved and asks for a new sign-in; the connection and
  // its polls are left as they are.
  void logout() {
    // The preferences are emptied before the login page is made, because that page works on the
    // same ones. It is pushed and does not replace this page, which stays beneath it with its
    // logic.
    close_drawer();
    m_ctx.prefs().clear();
    m_ctx.push(make_login_page(m_ctx));
  }

  screen_context &m_ctx;
  main_page_logic m_logic;
  signin_view m_signin;
  Gtk::Overlay m_overlay;
  title_bar m_bar;
  icon_button m_menu;
  icon_button m_settings;
  Gtk::Box m_content;
  Gtk::Box m_cards;
  card m_account_card;
  card m_credits_card;
  card m_status_card;
  card m_country_card;
  Gtk::Button m_connect;
  Gtk::Box m_connect_face;
  Gtk::Image m_connect_icon;
  Gtk::Spinner m_connect_spinner;
  Gtk::Label m_connect_text;

  Gtk::EventBox m_scrim;
  Gtk::Revealer m_drawer;
  Gtk::Box m_drawer_list;
  heading m_credits_heading;
  drawer_item m_buy_credits;
  drawer_item m_buy_history;
  Gtk::Separator m_divider1;
  heading m_account_heading;
  drawer_item m_edit_profile;
  drawer_item m_data_plan;
  Gtk::Separator m_divider2;
  drawer_item m_logout;
  // Declared last and so destroyed first, before the logic and the widgets that a guarded callback
  // would use.
  life_token<main_page> m_self{this};
};

}  // namespace

std::unique_ptr<page> make_main_page(screen_context &ctx) {
  return std::make_unique<main_page>(ctx);
}

}  // namespace vel::ui
