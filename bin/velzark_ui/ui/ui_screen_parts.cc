/*
 * ui_screen_parts: the screens' building blocks and their stylesheet.
 * Thread: the UI thread.
 */
#include "ui_screen_parts.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/attributes.h>
#include <pangomm/layout.h>

#include "ui_log.h"
#include "vtc_log.h"

namespace vel::ui {

namespace {

// The selectors match only the class names that widgets pass to add_class(), so renaming one side
// alone drops the style without any error.
constexpr const char *k_style = R"css(
.velzark-page { background-color: #ffffff; color: #202020; }
.velzark-logo-page { background-color: #14213d; color: #ffffff; }
.velzark-title-bar { background-color: #1565c0; color: #ffffff; padding: 4px; min-height: 40px; }
.velzark-title-bar label { font-weight: bold; font-size: 15pt; }
.velzark-title-bar button { color: #ffffff; background: none; border: none; box-shadow: none; }
.velzark-card { background-color: #f4f7fb; border: 1px solid #d7dee8; border-radius: 8px;
                padding: 8px; margin: 4px 10px; }
.velzark-card-title { font-weight: bold; }
.velzark-connect { background-image: none; background-color: #1565c0; color: #ffffff;
                   border-radius: 22px; padding: 10px 24px; margin: 12px 24px 16px 24px; }
.velzark-connect label { color: #ffffff; font-weight: bold; font-size: 13pt; }
.velzark-snack { background-color: #323232; color: #ffffff; padding: 12px; }
.velzark-snack label { color: #ffffff; }
.velzark-snack-action label { color: #90caf9; font-weight: bold; }
.velzark-drawer { background-color: #ffffff; border-right: 1px solid #c0c0c0; }
.velzark-scrim { background-color: rgba(0, 0, 0, 0.4); }
.velzark-heading { font-weight: bold; color: #1565c0; margin: 10px 12px 4px 12px; }
.velzark-mono { font-family: "Courier New", monospace; }
)css";

// Subtitle sizes in points: the preferred one, and the smallest it shrinks to.
constexpr int k_subtitle_points = 14;
// The fitting loop stops here without measuring this size; text still too long for it is cut with
// an ellipsis by the label.
constexpr int k_subtitle_min_points = 12;
// Used both as the label's line limit and as the fitting test, so that the two agree on what fits.
constexpr int k_subtitle_lines = 2;
// Text width of a card in a window of the default width, used before the card
// has been laid out.
constexpr int k_card_text_width = 230;  // pixels

}  // namespace

// Needs GTK to be initialised, since the provider is attached to the default screen.
void install_screen_style() {
  static bool installed = false;
  if (installed) return;
  auto provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(k_style);
  } catch (const Glib::Error &error) {
    vtc_log(ui_log(), 1, "VELEC_09502: The screens' stylesheet did not load: %s",
            error.what().c_str());
    // The flag is still false here, so a later call tries the load again.
    return;
  }
  // Application priority overrides the theme's rules but still yields to the user's own
  // stylesheet.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  installed = true;
}

void set_accessible_name(Gtk::Widget &widget, const std::string &name) {
  if (auto accessible = widget.get_accessible()) accessible->set_name(name);
}

// The button carries no text, so it has no useful accessible name until set_tip() gives it one.
icon_button::icon_button(const char *icon_name) {
  set_image_from_icon_name(icon_name, Gtk::ICON_SIZE_BUTTON);
  set_relief(Gtk::RELIEF_NONE);
}

void icon_button::set_tip(const std::string &tip) {
  set_tooltip_text(tip);
  set_accessible_name(*this, tip);
}

title_bar::title_bar() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  get_style_context()->add_class("velzark-title-bar");
  m_title.set_hexpand(true);
  // A long title is cut at its end instead of forcing the bar, and with it the window, wider.
  m_title.set_ellipsize(Pango::ELLIPSIZE_END);
  // Equal side boxes keep the title centred whatever the buttons are.
  m_start.set_size_request(40, -1);
  m_end.set_size_request(40, -1);
  pack_start(m_start, Gtk::PACK_SHRINK);
  pack_start(m_title, Gtk::PACK_EXPAND_WIDGET);
  pack_end(m_end, Gtk::PACK_SHRINK);
  // This reaches only the children packed so far; set_leading() and set_trailing() therefore show
  // their widget themselves.
  show_all();
}

void title_bar::set_title(const std::string &title) { m_title.set_text(title); }

void title_bar::set_leading(Gtk::Widget &widget) {
  m_start.pack_start(widget, Gtk::PACK_SHRINK);
  widget.show();
}

void title_bar::set_trailing(Gtk::Widget &widget) {
  m_end.pack_end(widget, Gtk::PACK_SHRINK);
  widget.show();
}

// A button holds a single child, so icon and texts share one row box. The subtitle and the spinner
// are two named children of a stack, and those names are what the other methods switch and test
// by.
card::card(const char *icon_name, bool icon_at_end)
    : m_row(Gtk::ORIENTATION_HORIZONTAL, 12), m_texts(Gtk::ORIENTATION_VERTICAL, 2) {
  get_style_context()->add_class("velzark-card");
  set_relief(Gtk::RELIEF_NONE);
  m_icon.set_from_icon_name(icon_name, Gtk::ICON_SIZE_DND);
  m_title.set_xalign(0);
  m_title.get_style_context()->add_class("velzark-card-title");
  m_subtitle.set_xalign(0);
  m_subtitle.set_line_wrap(true);
  m_subtitle.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  m_subtitle.set_lines(k_subtitle_lines);
  m_subtitle.set_ellipsize(Pango::ELLIPSIZE_END);
  m_subtitle.set_max_width_chars(1);  // wrap at the card's width, not the text's
  m_spinner.set_halign(Gtk::ALIGN_START);
  m_subtitle_stack.add(m_subtitle, "text");
  m_subtitle_stack.add(m_spinner, "pending");
  m_texts.pack_start(m_title, Gtk::PACK_SHRINK);
  m_texts.pack_start(m_subtitle_stack, Gtk::PACK_SHRINK);
  m_texts.set_hexpand(true);
  if (icon_at_end) {
    m_row.pack_start(m_texts, Gtk::PACK_EXPAND_WIDGET);
    m_row.pack_end(m_icon, Gtk::PACK_SHRINK);
  } else {
    m_row.pack_start(m_icon, Gtk::PACK_SHRINK);
    m_row.pack_start(m_texts, Gtk::PACK_EXPAND_WIDGET);
  }
  add(m_row);
  show_all();
  // Comes after show_all() because a stack ignores a request to switch to a child that is not
  // visible.
  m_subtitle_stack.set_visible_child("text");
}

void card::set_title(const std::string &title) {
  m_title.set_text(title);
  update_name();
}

void card::set_subtitle(const std::string &subtitle) {
  m_spinner.stop();
  Pango::AttrList plain;
  // An empty list removes the font size that an earlier set_fitted_subtitle() left on the label.
  m_subtitle.set_attributes(plain);
  m_subtitle.set_text(subtitle);
  m_subtitle_stack.set_visible_child("text");
  // Must follow the stack switch, as the name is built from whichever child is showing.
  update_name();
}

void card::set_pending() {
  m_spinner.start();
  m_subtitle_stack.set_visible_child("pending");
  m_subtitle.set_text("");
  update_name();
}

// Tries 14 points, then 13, and otherwise settles on 12. A text taking three lines at 14 and two
// at 13 is shown at 13.
void card::set_fitted_subtitle(const std::string &subtitle) {
  set_subtitle(subtitle);
  int width = m_subtitle.get_allocated_width();
  // A widget that has not been allocated yet reports a width of 1.
  if (width <= 1) width = k_card_text_width;
  // A separate layout has no line limit or ellipsis, so it counts all the lines the text would
  // need.
  Glib::RefPtr<Pango::Layout> layout = m_subtitle.create_pango_layout(subtitle);
  // Pango measures in 1/1024 of a pixel, so 230 pixels become 235520.
  layout->set_width(width * Pango::SCALE);
  layout->set_wrap(Pango::WRAP_WORD_CHAR);
  int points = k_subtitle_points;
  for (; points > k_subtitle_min_points; --points) {
    // Starting from the label's own font keeps its family and weight; only the size differs
    // between passes.
    Pango::FontDescription font = m_subtitle.get_pango_context()->get_font_description();
    font.set_size(points * Pango::SCALE);
    layout->set_font_description(font);
    if (layout->get_line_count() <= k_subtitle_lines) break;
  }
  Pango::AttrList attributes;
  Pango::Attribute size = Pango::Attribute::create_attr_size(points * Pango::SCALE);
  attributes.insert(size);
  // Has to come after set_subtitle(), which clears the attributes.
  m_subtitle.set_attributes(attributes);
}

// Joins title and state into one spoken name: title "A" with subtitle "B" gives "A: B", and "A:
// ..." while pending. Each method that changes either part has to call it.
void card::update_name() {
  bool pending = m_subtitle_stack.get_visible_child_name() == "pending";
  set_accessible_name(*this, m_title.get_text() + ": " + (pending ? "..." : m_subtitle.get_text()));
}

heading::heading() {
  get_style_context()->add_class("velzark-heading");
  set_xalign(0);
}

}  // namespace vel::ui
