// The country screen: order of the codes, names from the table, the list
// call's outcomes and the stored choice.
#include "country_logic.h"

#include <gtest/gtest.h>

#include "ui_fakes.h"
#include "ui_i18n.h"
#include "ui_prefs.h"
#include "web_api.h"

namespace vel::ui {
namespace {

using namespace test;

TEST(country_names, TableIsCaseSensitiveAndKeepsItsSpellings) {
  struct row {
    const char *code, *name;
  };
  // Names are compared byte for byte, so tidying a spelling such as AndorrA or RWANDA in the table
  // fails here. A null name marks a code the lookup must answer with nullptr: "kr" misses although
  // "KR" is there, and "KRX" shows that a matching start is not enough.
  const row rows[] = {
      {"KR", "South Korea"},   {"KP", "North Korea"},
      {"AD", "AndorrA"},       {"RW", "RWANDA"},
      {"AX", "Åland Islands"}, {"CI", "Cote D'Ivoire"},
      {"AF", "Afghanistan"},   {"ZW", "Zimbabwe"},
      {"US", "United States"}, {"CD", "Congo, The Democratic Republic of the"},
      {"kr", nullptr},         {"XX", nullptr},
      {"NN", nullptr},         {"", nullptr},
      {"KRX", nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.code);
    const char *name = country_name(r.code);
    if (!r.name)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, r.name);
  }
  // Pins the table's size, so adding or dropping an entry has to change this number too.
  EXPECT_EQ(country_name_count(), 243u);
}

TEST(country_order, SortsByLowerCaseForm) {
  struct row {
    std::vector<std::string> offered, shown;
  };
  // Codes compare as us, kr, de but keep their own case, giving de, KR, us; plain byte order would
  // put KR first.
  const row rows[] = {
      {{"us", "KR", "de"}, {"de", "KR", "us"}},
      {{"JP", "jp", "Jp"}, {"JP", "jp", "Jp"}},  // equal forms keep their order
      {{"ZW", "NN", "XX", "AD"}, {"AD", "NN", "XX", "ZW"}},
      {{}, {}},
  };
  for (auto r : rows) {
    sort_country_codes(r.offered);
    EXPECT_EQ(r.offered, r.shown);
  }
}

TEST(country_rows, NamedCodesGetTheirNameInParentheses) {
  auto kr = make_country_row("KR");
  EXPECT_EQ(kr.text, "KR (South Korea)");
  EXPECT_TRUE(kr.named);
  // A code that country_name does not know, "us" because of its lower case, still gets a row that
  // shows the bare code.
  for (const char *code : {"us", "XX", "NN"}) {
    auto row = make_country_row(code);
    EXPECT_EQ(row.text, code);
    EXPECT_FALSE(row.named);
  }
}

// Members are built in the order written: prefs needs the folder, api needs http, and logic needs
// both api and prefs, so reordering them would hand out objects not yet built.
struct country_screen : ::testing::Test {
  temp_dir dir;
  ui_prefs prefs{dir.file("prefs.json")};
  fake_http http;
  web_api api{http, {"https://acct", "https://sig", "https://rep"}};
  int changes = 0;
  country_logic logic{api, prefs, [this] { ++changes; }};
};

TEST_F(country_screen, ListCallOutcomes) {
  struct row {
    const char *name;
    bool network_ok;
    int http_status;
    const char *body;
    country_logic::state state;
    // Null leaves the exact wording open; a failed row must then still give some text.
    const char *error;
    std::vector<std::string> rows;
  };
  // An empty list and a missing one both end without rows or error; only the state tells them
  // apart.
  const row rows[] = {
      {"list",
       true,
       200,
       R"({"country_codes":["us","KR","de"]})",
       country_logic::state::listed,
       "",
       {"de", "KR (South Korea)", "us"}},
      {"empty list", true, 200, R"({"country_codes":[]})", country_logic::state::listed, "", {}},
      {"no list", true, 200, "{}", country_logic::state::no_list, "", {}},
      {"refused",
       true,
       503,
       "{}",
       country_logic::state::failed,
       "Exception: Failed to load country code",
       {}},
      {"no network", false, 0, "", country_logic::state::failed, "Exception: timed out", {}},
      {"not JSON", true, 200, "<html>", country_logic::state::failed, nullptr, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    country_logic screen(api, prefs, [this] { ++changes; });
    screen.start();
    // The fake holds the request until reply or fail is called, which makes the pending state
    // visible.
    EXPECT_EQ(screen.current(), country_logic::state::pending);
    int before = changes;
    if (r.network_ok)
      http.reply(r.http_status, r.body);
    else
      http.fail("timed out");
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(screen.current(), r.state);
    if (r.error) {
      EXPECT_EQ(screen.error(), r.error);
    }
    if (r.state == country_logic::state::failed) {
      EXPECT_FALSE(screen.error().empty());
    }
    std::vector<std::string> texts;
    for (const auto &row : screen.rows()) texts.push_back(row.text);
    EXPECT_EQ(texts, r.rows);
  }
  EXPECT_EQ(http.requests.back().url, "https://sig/c/country_code");
}

TEST_F(country_screen, ChoiceIsStoredAndAnnounced) {
  ASSERT_TRUE(i18n_init(VELZARK_UI_TEST_LOCALE_DIR, k_lang_en));
  EXPECT_EQ(logic.choose("NN"), "NN is selected.");
  EXPECT_EQ(prefs.get_string(k_pref_country_code), "NN");
  EXPECT_EQ(logic.choose("de"), "de is selected.");
  // A second ui_prefs on the same path reads the choice back, which shows that it reached the file
  // and replaced NN.
  EXPECT_EQ(ui_prefs(prefs.path()).get_string(k_pref_country_code), "de");
}

TEST_F(country_screen, AnswerAfterTheScreenClosedIsDropped) {
  {
    country_logic screen(api, prefs, [this] { ++changes; });
    screen.start();
  }
  // The screen is already destroyed here while its request is still open; running its callback
  // would raise the counter.
  http.reply(200, R"({"country_codes":["KR"]})");
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace vel::ui
