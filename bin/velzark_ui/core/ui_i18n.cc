/*
 * ui_i18n: gettext set-up and the run-time language switch. Switching sets
 * LANGUAGE and bumps the catalogue counter so that gettext drops the texts
 * it has cached; LANGUAGE is honoured only under a locale other than "C",
 * so a "C" message locale is replaced by "C.UTF-8".
 * Thread: the UI thread.
 */
#include "ui_i18n.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "ui_log.h"
#include "ui_prefs.h"
#include "vtc_log.h"
#include "zark_build.h"

// glibc's catalogue generation counter; bumping it invalidates cached texts.
extern "C" int _nl_msg_cat_cntr;

namespace vel::ui {
namespace {

std::string &current_language() {
  static std::string lang = k_lang_en;
  return lang;
}

bool is_c_locale(const char *name) {
  return !name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

}  // namespace

std::string i18n_default_locale_dir() { return ZARK_DIR_DATA "/locale"; }

bool i18n_init(const std::string &locale_dir, const std::string &lang) {
  bool ok = true;
  setlocale(LC_ALL, "");
  if (is_c_locale(setlocale(LC_MESSAGES, nullptr)) && !setlocale(LC_MESSAGES, "C.UTF-8")) {
    vtc_log(ui_log(), 0, "VELEC_09330: No UTF-8 message locale; texts stay English");
    ok = false;
  }
  if (!bindtextdomain(k_text_domain, locale_dir.c_str()) ||
      !bind_textdomain_codeset(k_text_domain, "UTF-8")) {
    vtc_log(ui_log(), 0, "VELEC_09331: Could not bind the texts to %s", locale_dir.c_str());
    ok = false;
  }
  i18n_set_language(lang);
  return ok;
}

void i18n_set_language(const std::string &lang) {
  std::string chosen = lang;
  if (chosen != k_lang_en && chosen != k_lang_ko) {
    vtc_log(ui_log(), 1, "VELEC_09332: Unknown language \"%s\"; English used", lang.c_str());
    chosen = k_lang_en;
  }
  setenv("LANGUAGE", chosen.c_str(), 1);
  ++_nl_msg_cat_cntr;
  current_language() = chosen;
}

const std::string &i18n_language() { return current_language(); }

void i18n_apply_saved(ui_prefs &prefs, const std::string &locale_dir) {
  i18n_init(locale_dir, prefs.get_string_or(k_pref_language, k_lang_en));
}

void i18n_choose(ui_prefs &prefs, const std::string &lang) {
  i18n_set_language(lang);
  prefs.set_string(k_pref_language, i18n_language());
}

std::string tr(std::string_view key) {
  std::string k(key);
  return dgettext(k_text_domain, k.c_str());
}

std::string format_named(std::string_view text, const named_args &args) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string *value = nullptr;
    for (const auto &[n, v] : args)
      if (n == name) value = &v;
    if (value)
      out += *value;
    else
      out.append(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vel::ui
