/*
 * main_page_text: the subtitles of the main screen's account and credits
 * cards and the country card, from the saved sign-in reply. Pure code; the
 * translation function is passed in.
 */
#ifndef VELZARK_UI_MAIN_PAGE_TEXT_H
#define VELZARK_UI_MAIN_PAGE_TEXT_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_records.h"

namespace vel::ui {

using translate_fn = std::function<std::string(std::string_view)>;

// The saved sign-in reply as the cards see it: decoded, or the decoding error.
struct signin_view {
  std::optional<api_signin> record;
  std::string error;
};
signin_view decode_saved_signin(const std::string &saved_json);

// The card subtitles; while the saved reply is still being read the window
// shows a progress circle instead.
std::string account_subtitle(const signin_view &view, const translate_fn &tr);
std::string credits_subtitle(const signin_view &view, const translate_fn &tr);
std::string country_subtitle(const std::string &country, const translate_fn &tr);

}  // namespace vel::ui

#endif
