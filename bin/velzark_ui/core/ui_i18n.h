/*
 * ui_i18n: the screens' texts through gettext. The English text is the key;
 * the Korean catalogue "velzark_ui.mo" is built from po/ko.po. The language can
 * be switched while the program runs and is kept in the preference store.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_I18N_H
#define VELZARK_UI_I18N_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::ui {

class ui_prefs;

inline constexpr const char *k_text_domain = "velzark_ui";
inline constexpr const char *k_lang_en = "en";
inline constexpr const char *k_lang_ko = "ko";

// Binds the text domain to locale_dir (folders <lang>/LC_MESSAGES/) and
// selects lang. Returns false after a log line when the locale could not be
// set up; texts then stay English.
bool i18n_init(const std::string &locale_dir, const std::string &lang);
// The installed catalogue folder.
std::string i18n_default_locale_dir();

// "en" or "ko"; anything else is logged and English is used.
void i18n_set_language(const std::string &lang);
const std::string &i18n_language();

// The saved choice ("en" when none) applied; then saved on every switch.
void i18n_apply_saved(ui_prefs &prefs, const std::string &locale_dir);
void i18n_choose(ui_prefs &prefs, const std::string &lang);

// The translation of key in the current language, the key itself when the
// catalogue has none.
std::string tr(std::string_view key);

// Replaces each "{name}" by its value; unknown names stay as they are.
using named_args = std::vector<std::pair<std::string, std::string>>;
std::string format_named(std::string_view text, const named_args &args);

}  // namespace vel::ui

#endif
