/*
 * main_page_text: subtitles of the main screen's cards.
 * Thread: any (pure code).
 */
#include "main_page_text.h"

#include <charconv>

#include "ui_prefs.h"

namespace vel::ui {
namespace {

// The user that the account and credits cards describe; nullptr with
// *instead set to the text they show when there is none to describe.
const api_signin_user *card_user(const signin_view &view, const translate_fn &tr,
                                 std::string *instead) {
  if (!view.record) {
    *instead = view.error;
  } else if (!view.record->succeeded()) {
    *instead = tr("Wrong status.");
  } else if (!view.record->user) {
    *instead = tr("No user.");
  } else {
    return &*view.record->user;
  }
  return nullptr;
}

}  // namespace

signin_view decode_saved_signin(const std::string &saved_json) {
  signin_view view;
  view.record = decode_api_signin(saved_json.empty() ? "{}" : saved_json, &view.error);
  return view;
}

std::string account_subtitle(const signin_view &view, const translate_fn &tr) {
  std::string text;
  const api_signin_user *user = card_user(view, tr, &text);
  if (!user) return text;
  const char *plan = user->v4_user == 0 ? ": PPT" : ": SUB, Vouncher: 4-1, Expiration: 15d";
  return tr("Username") + ": " + user->username.value_or("Unknown") + ", " + tr("Data Plan") + plan;
}

std::string credits_subtitle(const signin_view &view, const translate_fn &tr) {
  std::string text;
  const api_signin_user *user = card_user(view, tr, &text);
  if (!user) return text;
  // Always a decimal point, whatever the user's locale.
  char amount[64];
  auto end = std::to_chars(amount, amount + sizeof amount, user->pay_credits.value_or(0.0),
                           std::chars_format::fixed, 2);
  return tr("Balance") + ": " + std::string(amount, end.ptr) + " " +
         user->pay_currency.value_or("N/A");
}

std::string country_subtitle(const std::string &country, const translate_fn &tr) {
  return country == k_no_country ? tr("Not specified.") : country;
}

}  // namespace vel::ui
