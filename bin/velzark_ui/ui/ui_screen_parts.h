/*
 * ui_screen_parts: the pieces the screens are made of: the title bar with an
 * optional leading and trailing button, the card (icon, title, subtitle),
 * section headings, and the stylesheet they share.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SCREEN_PARTS_H
#define VELZARK_UI_SCREEN_PARTS_H

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <string>

namespace vel::ui {

// Loads the screens' stylesheet for the whole display (once).
void install_screen_style();

// Gives a widget the name that assistive technology reads out.
void set_accessible_name(Gtk::Widget &widget, const std::string &name);

// An icon button with a tooltip that doubles as its accessible name.
class icon_button : public Gtk::Button {
 public:
  explicit icon_button(const char *icon_name);
  void set_tip(const std::string &tip);
};

class title_bar : public Gtk::Box {
 public:
  title_bar();
  void set_title(const std::string &title);
  // Ownership stays with the caller; shown at the start or end of the bar.
  void set_leading(Gtk::Widget &widget);
  void set_trailing(Gtk::Widget &widget);

 private:
  Gtk::Box m_start;
  Gtk::Label m_title;
  Gtk::Box m_end;
};

// A tappable card: icon, a bold title and a subtitle, or a progress circle in
// the subtitle's place while it is not known yet.
class card : public Gtk::Button {
 public:
  // icon_at_end: the icon trails the texts instead of leading them.
  card(const char *icon_name, bool icon_at_end = false);
  void set_title(const std::string &title);
  void set_subtitle(const std::string &subtitle);
  void set_pending();
  // Subtitle in 14 points, or 12 when 14 would take more than two lines.
  void set_fitted_subtitle(const std::string &subtitle);

 private:
  void update_name();

  Gtk::Box m_row;
  Gtk::Image m_icon;
  Gtk::Box m_texts;
  Gtk::Label m_title;
  Gtk::Stack m_subtitle_stack;
  Gtk::Label m_subtitle;
  Gtk::Spinner m_spinner;
};

// A bold section heading inside a list.
class heading : public Gtk::Label {
 public:
  heading();
};

}  // namespace vel::ui

#endif
