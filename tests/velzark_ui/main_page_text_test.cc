// Subtitles of the main screen's account, credits and country cards.
#include "main_page_text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace vel::ui {
namespace {

// Saved sign-in replies go through decode_saved_signin, and the resulting view is turned into the
// account and credits subtitles; the country subtitle is made from a code alone. This translator
// returns each key unchanged, so the expected texts are the English keys with the values filled
// in, whatever language is loaded.
std::string same(std::string_view key) { return std::string(key); }

TEST(main_page_cards, SubtitlesFromTheSavedSignin) {
  struct row {
    const char *name;
    const char *saved;
    const char *account;
    const char *credits;
  };
  // Amounts show two decimals, so 12.345 becomes 12.35 and 5 becomes 5.00, and an absent currency
  // reads N/A. An absent v4_user gives the same plan text as 2, while 0 gives PPT.
  const row rows[] = {
      {"pay-per-use", R"({"status":200,"user":{"username":"mina","v4_user":0,
         "pay_credits":12.345,"pay_currency":"USD"}})",
       "Username: mina, Data Plan: PPT", "Balance: 12.35 USD"},
      {"subscription", R"({"status":200,"user":{"username":"mina","v4_user":2,"pay_credits":5}})",
       "Username: mina, Data Plan: SUB, Vouncher: 4-1, Expiration: 15d", "Balance: 5.00 N/A"},
      {"everything absent", R"({"status":200,"user":{}})",
       "Username: Unknown, Data Plan: SUB, Vouncher: 4-1, Expiration: 15d", "Balance: 0.00 N/A"},
      {"wrong status", R"({"status":401,"user":{}})", "Wrong status.", "Wrong status."},
      {"no user", R"({"status":200})", "No user.", "No user."},
      {"nothing saved", "", "Wrong status.", "Wrong status."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    signin_view view = decode_saved_signin(r.saved);
    EXPECT_EQ(account_subtitle(view, same), r.account);
    EXPECT_EQ(credits_subtitle(view, same), r.credits);
  }
  // A saved reply that no longer decodes shows the decoding error.
  signin_view broken = decode_saved_signin(R"({"status":200,"user":{"pay_credits":"5"}})");
  // The credits are a string here instead of a number, so there is no record, and both cards must
  // fall back to one and the same text.
  EXPECT_FALSE(broken.record);
  EXPECT_FALSE(account_subtitle(broken, same).empty());
  EXPECT_EQ(account_subtitle(broken, same), credits_subtitle(broken, same));
}

TEST(main_page_cards, BalanceUsesADecimalPointInAnyLocale) {
  // Best effort: the machine may lack a comma locale; the check stays valid.
  const char *old = setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string returned by this one, so the name is copied
  // before the locale changes. The check below is an EXPECT, so the old locale is restored even
  // when it fails.
  std::string keep = old ? old : "C";
  setlocale(LC_NUMERIC, "de_DE.UTF-8");
  signin_view view = decode_saved_signin(R"({"status":200,"user":{"pay_credits":1.5}})");
  EXPECT_EQ(credits_subtitle(view, same), "Balance: 1.50 N/A");
  setlocale(LC_NUMERIC, keep.c_str());
}

TEST(main_page_cards, CountryCard) {
  EXPECT_EQ(country_subtitle("NN", same), "Not specified.");
  EXPECT_EQ(country_subtitle("KR", same), "KR");
}

}  // namespace
}  // namespace vel::ui
