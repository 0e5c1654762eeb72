/*
 * country_logic: the country screen without widgets: the list call, the
 * order of the offered codes, the row texts with the English names, and the
 * choice stored under "country_code".
 * Thread: the UI thread.
 *
 * States: pending -> failed (error text) | no_list | listed (rows).
 */
#ifndef VELZARK_UI_COUNTRY_LOGIC_H
#define VELZARK_UI_COUNTRY_LOGIC_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui_life.h"

namespace vel::ui {

class ui_prefs;
class web_api;

// English name of an ISO 3166-1 alpha-2 code; case-sensitive ("KR", not "kr").
// nullptr for a code that the table lacks.
const char *country_name(std::string_view code);
// Number of entries in the name table.
size_t country_name_count();

// Sorted by their lower-case forms (plain byte order), equal forms kept in
// their offered order.
void sort_country_codes(std::vector<std::string> &codes);

struct country_row {
  std::string code;
  std::string text;    // "KR (South Korea)", or the code alone
  bool named = false;  // drawn in the fixed-width face when named
};
country_row make_country_row(const std::string &code);

// Untranslated text when the reply has no list.
inline constexpr const char *k_country_no_list = "Failed to fetch the country code.";

class country_logic {
 public:
  enum class state { pending, failed, no_list, listed };

  country_logic(web_api &api, ui_prefs &prefs, std::function<void()> on_changed);
  ~country_logic();
  country_logic(const country_logic &) = delete;
  country_logic &operator=(const country_logic &) = delete;

  // Sends the list call once.
  void start();

  state current() const { return m_state; }
  const std::string &error() const { return m_error; }  // when failed
  // Sorted rows, when listed.
  std::vector<country_row> rows() const;

  // Stores the code and returns the snack text, already translated and
  // filled ("KR is selected.").
  std::string choose(const std::string &code);

 private:
  web_api &m_api;
  ui_prefs &m_prefs;
  std::function<void()> m_on_changed;
  state m_state = state::pending;
  std::string m_error;
  std::vector<std::string> m_codes;
  life_token<country_logic> m_self{this};  // completions check it before acting
};

}  // namespace vel::ui

#endif
