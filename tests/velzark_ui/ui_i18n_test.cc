// Texts by English key, the Korean catalogue built from po/ko.po, and the
// switch while running.
#include "ui_i18n.h"

#include <gtest/gtest.h>

#include "ui_fakes.h"
#include "ui_prefs.h"

namespace vel::ui {
namespace {

using namespace test;

// Lookups by English key, the saved language choice and the filling in of named arguments are
// checked against the built Korean catalogue. The current language is shared by the whole process,
// so the fixture loads the catalogue and starts in English before each test and goes back to
// English after it.
struct i18n : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(i18n_init(VELZARK_UI_TEST_LOCALE_DIR, k_lang_en)); }
  void TearDown() override { i18n_set_language(k_lang_en); }
};

TEST_F(i18n, SwitchesBetweenEnglishAndKoreanWhileRunning) {
  struct row {
    const char *lang, *key, *text;
  };
  // The rows run in order in one process, so each one is also a switch from the language before
  // it. A key the catalogue lacks comes back unchanged.
  const row rows[] = {
      {"en", "Login", "Login"},
      {"ko", "Login", "로그인"},
      {"ko", "Connect is timed out.", "연결 시간이 초과되었습니다."},
      {"ko", "No such key.", "No such key."},
      {"en", "Connected", "Connected"},
      {"ko", "Connected", "연결됨"},
      {"fr", "Connected", "Connected"},  // unknown language: English
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.lang) + " " + r.key);
    i18n_set_language(r.lang);
    EXPECT_EQ(tr(r.key), r.text);
  }
  // The last row asked for "fr", and the language then reads as "en" and not as the unknown code.
  EXPECT_EQ(i18n_language(), "en");
}

TEST_F(i18n, ChoiceIsSavedAndAppliedAtTheNextStart) {
  temp_dir dir;
  {
    ui_prefs prefs(dir.file("prefs.json"));
    i18n_apply_saved(prefs, VELZARK_UI_TEST_LOCALE_DIR);
    EXPECT_EQ(i18n_language(), "en");  // nothing saved yet
    i18n_choose(prefs, k_lang_ko);
  }
  // The choice above left Korean active. Going back to English makes sure that the Korean text
  // below comes from the saved choice.
  i18n_set_language(k_lang_en);
  ui_prefs prefs(dir.file("prefs.json"));
  EXPECT_EQ(prefs.get_string(k_pref_language), "ko");
  i18n_apply_saved(prefs, VELZARK_UI_TEST_LOCALE_DIR);
  EXPECT_EQ(tr("Language is changed."), "언어가 변경되었습니다.");
}

TEST_F(i18n, NamedArgumentsAreFilledIn) {
  struct row {
    const char *text;
    named_args args;
    const char *out;
  };
  // Each occurrence of a known name is replaced, so {a}{a} gives xx. Unknown names and an unclosed
  // brace stay as written.
  const row rows[] = {
      {"{country_code} is selected.", {{"country_code", "KR"}}, "KR is selected."},
      {"{a}{a} {b}", {{"a", "x"}, {"b", "y"}}, "xx y"},
      {"{unknown} stays", {{"a", "x"}}, "{unknown} stays"},
      {"open { never closed", {{"a", "x"}}, "open { never closed"},
      {"", {}, ""},
  };
  for (const auto &r : rows) EXPECT_EQ(format_named(r.text, r.args), r.out);
  i18n_set_language(k_lang_ko);
  // The placeholder has the same name in the translation, so the Korean sentence can put it
  // wherever its word order needs it.
  EXPECT_EQ(format_named(tr("{country_code} is selected."), {{"country_code", "de"}}),
            "de이(가) 선택되었습니다.");
}

}  // namespace
}  // namespace vel::ui
