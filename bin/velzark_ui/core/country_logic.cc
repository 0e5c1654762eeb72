/*
 * country_logic: the country screen's list call, row order and choice.
 * Thread: the UI thread.
 */
#include "country_logic.h"

#include <algorithm>

#include "ui_i18n.h"
#include "ui_prefs.h"
#include "web_api.h"

namespace vel::ui {
namespace {

// Folds only A to Z and leaves other bytes alone, so the order does not depend on the locale.
std::string lower(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void sort_country_codes(std::vector<std::string> &codes) {
  // Stability matters when codes differ only in case: "kr", "DE", "KR" becomes "DE", "kr", "KR".
  std::stable_sort(codes.begin(), codes.end(),
                   [](const std::string &a, const std::string &b) { return lower(a) < lower(b); });
}

country_row make_country_row(const std::string &code) {
  const char *name = country_name(code);
  // The lookup is case-sensitive although the sorting is not, so "kr" gets a row with the bare
  // code and named false.
  if (!name) return {code, code, false};
  return {code, code + " (" + name + ")", true};
}

country_logic::country_logic(web_api &api, ui_prefs &prefs, std::function<void()> on_changed)
    : m_api(api), m_prefs(prefs), m_on_changed(std::move(on_changed)) {}

country_logic::~country_logic() = default;

void country_logic::start() {
  m_api.country_list(m_self.guard([](country_logic &self, api_outcome<api_country> out) {
    if (!out.ok()) {
      self.m_state = state::failed;
      self.m_error = "Exception: " + out.error;
    } else if (!out.record->country_codes) {
      // Means that the reply had no list at all; an empty list goes to listed, with zero rows.
      self.m_state = state::no_list;
    } else {
      self.m_state = state::listed;
      self.m_codes = std::move(*out.record->country_codes);
      // Sorting comes before m_on_changed, so a listener that calls rows() at once sees the final
      // order.
      sort_country_codes(self.m_codes);
    }
    if (self.m_on_changed) self.m_on_changed();
  }));
}

std::vector<country_row> country_logic::rows() const {
  std::vector<country_row> rows;
  rows.reserve(m_codes.size());
  for (const std::string &code : m_codes) rows.push_back(make_country_row(code));
  return rows;
}

std::string country_logic::choose(const std::string &code) {
  m_prefs.set_string(k_pref_country_code, code);
  // The template is translated before the code is filled in, so the lookup key is the same for
  // every country.
  return format_named(tr("{country_code} is selected."), {{"country_code", code}});
}

}  // namespace vel::ui
