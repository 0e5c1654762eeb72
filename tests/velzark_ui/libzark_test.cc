// The run-time binding of the control library: all five entry points by
// name, and a clean refusal when the library or one of them is missing.
#include "libzark.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ui_fakes.h"
#include "ui_prefs.h"
#include "ui_start.h"

namespace vel::ui {
namespace {

// The fake's own recorder, reached through the same loaded library.
struct fake_recorder {
  void *handle = dlopen(VELZARK_UI_FAKE_LIBZARK, RTLD_NOW);
  const char *(*calls)() = nullptr;
  void (*reset)(int32_t) = nullptr;
  fake_recorder() {
    if (!handle) return;
    calls = reinterpret_cast<const char *(*)()>(dlsym(handle, "fake_calls"));
    reset = reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "fake_reset"));
  }
  ~fake_recorder() {
    if (handle) dlclose(handle);
  }
};

TEST(libzark_binding, LibraryStaysStartedAfterTheBindingThatStartedItGoes) {
  // No other handle holds the library here: only the binding keeps it.
  {
    libzark first(VELZARK_UI_FAKE_LIBZARK);
    ASSERT_TRUE(first.valid());
    first.ODR_libinit("");
  }
  EXPECT_EQ(libzark(VELZARK_UI_FAKE_LIBZARK).UI_zark_check(), 1);
}

TEST(libzark_binding, CallsEachEntryPointWithItsArguments) {
  fake_recorder rec;
  ASSERT_TRUE(rec.calls && rec.reset);
  rec.reset(1);
  libzark lib(VELZARK_UI_FAKE_LIBZARK);
  ASSERT_TRUE(lib.valid());
  lib.ODR_libinit("");
  lib.ODR_freopen_stdout_stderr();
  lib.UI_zark_client_start("KR");
  lib.UI_zark_client_stop();
  EXPECT_EQ(lib.UI_zark_check(), 1);
  EXPECT_STREQ(rec.calls(),
               "libinit[];freopen[velzark_ui_stdout.txt,velzark_ui_stderr.txt];start[KR];stop;"
               "check;");
}

TEST(libzark_binding, EveryRequestOfTheControlMakesAFreshBindingThatWorks) {
  fake_recorder rec;
  ASSERT_TRUE(rec.reset);
  // The program starts the library once, as ui_start does.
  libzark(VELZARK_UI_FAKE_LIBZARK).ODR_libinit("");
  for (int32_t answer : {1, 0, -1}) {
    rec.reset(answer);
    libzark_control control(VELZARK_UI_FAKE_LIBZARK);
    EXPECT_EQ(control.check(), answer);
    control.client_start("NN");
    control.client_stop();
    EXPECT_STREQ(rec.calls(), "check;start[NN];stop;");
  }
}

TEST(libzark_binding, MissingLibraryOrEntryPointMakesEveryCallANoOp) {
  for (const char *path : {"/nonexistent/libzark.so", VELZARK_UI_FAKE_LIBZARK_PARTIAL}) {
    SCOPED_TRACE(path);
    libzark lib(path);
    EXPECT_FALSE(lib.valid());
    lib.ODR_libinit("");
    lib.ODR_freopen_stdout_stderr();
    lib.UI_zark_client_start("KR");
    lib.UI_zark_client_stop();
    EXPECT_EQ(lib.UI_zark_check(), -1);
    EXPECT_EQ(libzark_control(path).check(), -1);
  }
}

TEST(libzark_binding, BindsTheRealLibraryAndAnswersMinusOneWithoutService) {
#ifndef VELZARK_UI_REAL_LIBZARK
  GTEST_SKIP() << "the control library is not part of this tree";
#else
  // No service socket in an empty folder: the question fails cleanly.
  test::temp_dir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  libzark lib(VELZARK_UI_REAL_LIBZARK);
  EXPECT_TRUE(lib.valid());
  lib.ODR_libinit(dir.path());
  EXPECT_EQ(libzark(VELZARK_UI_REAL_LIBZARK).UI_zark_check(), -1);
  std::filesystem::current_path(old);
#endif
}

TEST(ui_start, AppliesTheSavedLanguageThenStartsAndRedirectsTheLibrary) {
  fake_recorder rec;
  ASSERT_TRUE(rec.reset);
  rec.reset(1);
  test::temp_dir dir;
  ui_prefs prefs(dir.file("prefs.json"));
  prefs.set_string(k_pref_language, k_lang_ko);
  EXPECT_TRUE(ui_start(prefs, VELZARK_UI_TEST_LOCALE_DIR, VELZARK_UI_FAKE_LIBZARK));
  EXPECT_EQ(i18n_language(), "ko");
  EXPECT_STREQ(rec.calls(), "libinit[];freopen[velzark_ui_stdout.txt,velzark_ui_stderr.txt];");
  i18n_set_language(k_lang_en);
  // Without the library the start goes on and says so.
  EXPECT_FALSE(ui_start(prefs, VELZARK_UI_TEST_LOCALE_DIR, "/nonexistent/libzark.so"));
  i18n_set_language(k_lang_en);
}

}  // namespace
}  // namespace vel::ui
