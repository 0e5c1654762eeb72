/*
 * ui_screen_settings: the settings screen ("Misc": language, problem report,
 * version) and the language screen (English or Korean, switched while the
 * program runs).
 * Thread: the UI thread.
 */
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "ui_i18n.h"
#include "ui_screen_pages.h"
#include "ui_screen_parts.h"

namespace vel::ui {

namespace {

// The version of the screens, shown as it is.
constexpr const char *k_screens_version = "v1.0.6";

// A list row: icon, text, and an optional text at the end. A flat button, so
// that it can be pressed from the keyboard and by assistive technology.
class list_row : public Gtk::Button {
 public:
  explicit list_row(const char *icon_name) : m_box(Gtk::ORIENTATION_HORIZONTAL, 16) {
    set_relief(Gtk::RELIEF_NONE);
    if (icon_name != nullptr) {
      m_icon.set_from_icon_name(icon_name, Gtk::ICON_SIZE_BUTTON);
      m_box.pack_start(m_icon, Gtk::PACK_SHRINK);
    }
    m_text.set_xalign(0);
    m_box.set_border_width(6);
    m_box.pack_start(m_text, Gtk::PACK_EXPAND_WIDGET);
    m_box.pack_end(m_detail, Gtk::PACK_SHRINK);
    add(m_box);
    show_all();
  }
  void set_texts(const std::string &text, const std::string &detail = "") {
    m_text.set_text(text);
    m_detail.set_text(detail);
    set_accessible_name(*this, detail.empty() ? text : text + " " + detail);
  }

 private:
  Gtk::Box m_box;
  Gtk::Image m_icon;
  Gtk::Label m_text;
  Gtk::Label m_detail;
};

// A titled page holding a list of rows.
class list_page : public titled_page {
 public:
  explicit list_page(screen_context &ctx) : titled_page(ctx) {
    m_list.set_orientation(Gtk::ORIENTATION_VERTICAL);
  }

 protected:
  void add_row(list_row &row, std::function<void()> action) {
    m_list.pack_start(row, Gtk::PACK_SHRINK);
    row.signal_clicked().connect(std::move(action));
  }
  void finish_layout() {
    root().pack_start(m_list, Gtk::PACK_EXPAND_WIDGET);
    root().show_all();
    refresh();
  }
  Gtk::Box m_list;
};

class settings_page : public list_page {
 public:
  explicit settings_page(screen_context &ctx)
      : list_page(ctx),
        m_language("preferences-desktop-locale-symbolic"),
        m_report("dialog-warning-symbolic"),
        m_version("help-about-symbolic") {
    m_list.pack_start(m_misc, Gtk::PACK_SHRINK);
    // Every page redraws itself when the language changes, this one too.
    add_row(m_language, [this] { m_ctx.push(make_language_page(m_ctx)); });
    add_row(m_report, [this] { m_ctx.push(make_report_page(m_ctx)); });
    add_row(m_version, [] {});
    finish_layout();
  }

  void refresh() override {
    set_title(tr("Settings"));
    m_misc.set_text(tr("Misc"));
    m_language.set_texts(tr("Language"));
    m_report.set_texts(tr("Send the problem report"));
    m_version.set_texts(tr("Version"), k_screens_version);
  }

 private:
  heading m_misc;
  list_row m_language;
  list_row m_report;
  list_row m_version;
};

class language_page : public list_page {
 public:
  explicit language_page(screen_context &ctx)
      : list_page(ctx), m_english(nullptr), m_korean(nullptr) {
    add_row(m_english, [this] { choose(k_lang_en); });
    add_row(m_korean, [this] { choose(k_lang_ko); });
    finish_layout();
  }

  void refresh() override {
    set_title(tr("Language"));
    m_english.set_texts("English");
    m_korean.set_texts("한국어");
  }

 private:
  // The language already in use is chosen again all the same.
  void choose(const char *lang) {
    i18n_choose(m_ctx.prefs(), lang);
    m_ctx.refresh_all();
    m_ctx.show_snack({tr("Language is changed.")});
    m_ctx.pop();
  }

  list_row m_english;
  list_row m_korean;
};

}  // namespace

std::unique_ptr<page> make_settings_page(screen_context &ctx) {
  return std::make_unique<settings_page>(ctx);
}

std::unique_ptr<page> make_language_page(screen_context &ctx) {
  return std::make_unique<language_page>(ctx);
}

}  // namespace vel::ui
