// The preference file: private mode, whole replacement, survival of bad files.
#include "ui_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ui_fakes.h"

namespace vel::ui {
namespace {

using namespace test;

// The preference file is checked from outside, by its mode, its raw text and what a second
// ui_prefs object on the same path reads back. That second object stands for a restart, since it
// can know only what reached the disk. Each test works in its own temporary folder, but the umask
// and the environment belong to the process, so tests that change them put them back. This helper
// gives 0 if the file cannot be examined, which matches none of the expected modes.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty text. The JSON parser rejects that, so in the
// reader test below even a moment without the file counts as torn.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ui_prefs, ValuesSurviveARestartAndLogoutClearsThemAll) {
  temp_dir dir;
  // Neither cfg nor velzark exists yet, so saving has to create both folders.
  std::string path = dir.file("cfg/velzark/prefs.json");
  {
    ui_prefs prefs(path);
    EXPECT_FALSE(prefs.get_bool(k_pref_remember_me));
    EXPECT_EQ(prefs.get_string_or(k_pref_country_code, k_no_country), "NN");
    EXPECT_TRUE(prefs.set_bool(k_pref_remember_me, true));
    EXPECT_TRUE(prefs.set_string(k_pref_username, "mina"));
    EXPECT_TRUE(prefs.set_string(k_pref_language, "ko"));
  }
  ui_prefs again(path);
  EXPECT_EQ(again.get_bool(k_pref_remember_me), true);
  EXPECT_EQ(again.get_string(k_pref_username), "mina");
  // A value of another kind reads as absent.
  EXPECT_FALSE(again.get_string(k_pref_remember_me));
  EXPECT_TRUE(again.clear());
  // Clearing must reach the file too, not just the object's memory, hence another fresh object.
  ui_prefs cleared(path);
  EXPECT_FALSE(cleared.get_bool(k_pref_remember_me));
  EXPECT_FALSE(cleared.get_string(k_pref_username));
  EXPECT_FALSE(cleared.get_string(k_pref_language));
}

TEST(ui_prefs, FileIsPrivateWhateverTheUmaskOrTheOldMode) {
  temp_dir dir;
  std::string path = dir.file("velzark/prefs.json");
  // With a umask of 0 nothing is masked off, so the modes seen below must have been asked for by
  // the code itself.
  mode_t old_mask = umask(0);
  {
    ui_prefs prefs(path);
    prefs.set_string(k_pref_api_signin, R"({"user":{"token":"secret"}})");
  }
  umask(old_mask);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.file("velzark")), 0700u);
  // Opens the file up by hand; the next save has to bring it back to 0600 and not carry the looser
  // mode over.
  chmod(path.c_str(), 0644);
  ui_prefs prefs(path);
  prefs.set_string(k_pref_username, "mina");
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("velzark")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ui_prefs, AReaderNeverSeesAHalfWrittenFile) {
  temp_dir dir;
  std::string path = dir.file("prefs.json");
  ui_prefs prefs(path);
  // The file must exist before the reader starts, or its first reads would count as torn.
  prefs.set_string("pad", "start");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    for (int i = 0; i < 200000 && !stop; ++i) {
      std::string text = slurp(path);
      ++reads;
      // With exceptions turned off, parse returns a discarded value for incomplete text, such as a
      // file cut off part-way.
      if (nlohmann::json::parse(text, nullptr, false).is_discarded()) ++torn;
    }
  });
  // Large values so that a write in place would be caught part-way.
  for (int i = 0; i < 150; ++i) prefs.set_string("pad", std::string(64 * 1024 + i, 'a' + i % 26));
  // The reader stops after the 150 writes or its own limit of 200000 reads, whichever comes first.
  // It is joined before the counts are compared.
  stop = true;
  reader.join();
  // Without a single read the check for torn files would pass while proving nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(ui_prefs, CorruptOrUnwritableFileIsLoggedNotFatal) {
  temp_dir dir;
  std::string path = dir.file("prefs.json");
  // Valid JSON is not enough: an array has no place for named values and has to be treated like a
  // broken file.
  for (const char *bad : {"{\"remember_me\": tr", "[1,2]", "", "\xff\xfe"}) {
    std::ofstream(path) << bad;
    ui_prefs prefs(path);
    EXPECT_FALSE(prefs.get_bool(k_pref_remember_me));
    EXPECT_TRUE(prefs.set_bool(k_pref_remember_me, true));
    // Reads through a new object, which shows that the save replaced the bad file on disk.
    EXPECT_EQ(ui_prefs(path).get_bool(k_pref_remember_me), true);
  }
  // The folder is a plain file: nothing can be written, the value stays in memory.
  std::ofstream(dir.file("blocker")) << "x";
  // The path leads through a plain file, so the folder can be neither created nor entered,
  // whatever rights the test runs with.
  ui_prefs blocked(dir.file("blocker/prefs.json"));
  EXPECT_FALSE(blocked.set_string(k_pref_username, "mina"));
  EXPECT_EQ(blocked.get_string(k_pref_username), "mina");
}

TEST(ui_prefs, DefaultPathFollowsXdgConfigHome) {
  const char *saved = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv. Later the pointer serves only to
  // tell whether the variable was set at all.
  std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/cfg/x", 1);
  EXPECT_EQ(ui_prefs::default_path(), "/cfg/x/velzark/prefs.json");
  // A relative value is not a valid XDG folder: the home folder is used.
  setenv("XDG_CONFIG_HOME", "rel", 1);
  // The home folder differs between machines, so only the part of the path below it is compared.
  EXPECT_NE(ui_prefs::default_path().rfind("/.config/velzark/prefs.json"), std::string::npos);
  if (saved)
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vel::ui
