/*
 * Tests of the service's command line and of the user-name check that keeps
 * everything but plain portable names away from the shell.
 */
#include "zark_srv_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtc_log.h"

namespace {

using vel::zark_srv_options;
using vel::zark_srv_parse_options;
using vel::zark_srv_user_name_ok;

// status starts at -1, which no test expects, so a result that was never stored cannot pass for 0
// or 1. A non-null opts.user is a heap copy that the caller must free.
struct parsed {
  int status = -1;
  zark_srv_options opts;
  std::string err;  // what went to the error stream
  std::string log;  // log lines
};

// Takes words by value because it puts the program name in front and hands out writable pointers
// into the strings. The insert has to come before the pointers are collected, since it may move
// the strings.
parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "velzark_srv");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  // The null pointer ends argv as it does for main and is not counted: {"-u", "a"} gives a count
  // of 3 and four pointers.
  argv.push_back(nullptr);
  parsed p;
  char *err_text = nullptr;
  size_t err_len = 0;
  FILE *err = open_memstream(&err_text, &err_len);
  // The capture surrounds the log handle's whole life, so whatever the parser logs to standard
  // output lands in p.log.
  testing::internal::CaptureStdout();
  struct vtc_handle *log = vtc_logopen("srv", nullptr);
  p.status = zark_srv_parse_options((int)words.size(), argv.data(), p.opts, err, log);
  vtc_logclose(log);
  p.log = testing::internal::GetCapturedStdout();
  // The stream must be closed before its text is used: open_memstream sets the pointer and length
  // only on a flush or close. The buffer then has to be freed here.
  fclose(err);
  p.err.assign(err_text, err_len);
  free(err_text);
  // The user name points into words, which go now.
  if (p.opts.user != nullptr) p.opts.user = strdup(p.opts.user);
  return p;
}

TEST(zark_srv_options, options_as_the_service_reads_them) {
  struct Case {
    std::vector<std::string> words;
    bool redirect;
    const char *user;  // nullptr: none
  };
  // In "-ru" the u takes the next word as its name, and "--" ends the options, so the -u after it
  // sets no user.
  const Case cases[] = {
      {{}, false, nullptr},
      {{"-r"}, true, nullptr},
      {{"-r", "-r"}, false, nullptr},  // a toggle
      {{"-u", "alice"}, false, "alice"},
      {{"-ualice", "-r"}, true, "alice"},
      {{"-ru", "bob.smith"}, true, "bob.smith"},
      {{"-u", "a", "-u", "b"}, false, "b"},  // the last one wins
      {{"-r", "--", "-u", "x"}, true, nullptr},
  };
  for (const Case &c : cases) {
    parsed p = parse(c.words);
    const std::string what = ::testing::PrintToString(c.words);
    EXPECT_EQ(p.status, 0) << what;
    EXPECT_EQ(p.opts.redirect, c.redirect) << what;
    if (c.user == nullptr)
      EXPECT_EQ(p.opts.user, nullptr) << what;
    else
      EXPECT_STREQ(p.opts.user, c.user) << what;
    EXPECT_EQ(p.err, "") << what;
    // Frees the copy made by parse(); for rows without a user this is free(nullptr), which does
    // nothing.
    free(const_cast<char *>(p.opts.user));
  }
}

TEST(zark_srv_options, unknown_letters_and_a_missing_name_exit_1) {
  // A valid -r in front does not save the line from the bad letter after it, and "-u" as the last
  // word has no name to take.
  const std::vector<std::string> cases[] = {{"-x"}, {"-r", "-h"}, {"-u"}};
  for (const auto &words : cases) {
    parsed p = parse(words);
    EXPECT_EQ(p.status, 1) << ::testing::PrintToString(words);
    // The character getopt returns for all of these.
    EXPECT_EQ(p.err, "[ERROR] Unknown option '?'\n") << ::testing::PrintToString(words);
    free(const_cast<char *>(p.opts.user));
  }
}

TEST(zark_srv_options, non_plain_user_name_refused_with_one_log_line) {
  // The empty name is refused too, unlike a command line without -u, which parses with status 0
  // and a null user.
  const std::string cases[] = {"a;touch /tmp/x",     "$(reboot)", "a'b", "-rf",
                               "a\nVELEC fake line", ""};
  for (const std::string &name : cases) {
    parsed p = parse({"-u", name});
    EXPECT_EQ(p.status, 1) << name;
    EXPECT_NE(p.log.find("VELEC_00280: Refused user name "), std::string::npos) << p.log;
    // Control characters are shown escaped: one line whatever the name.
    EXPECT_EQ(std::count(p.log.begin(), p.log.end(), '\n'), 1) << p.log;
    free(const_cast<char *>(p.opts.user));
  }
}

TEST(zark_srv_options, user_names) {
  // The longest name accepted; one more character must fail, which pins the limit from both sides.
  const std::string longest(vel::k_user_name_max, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"nobody", true},
      {"a", true},
      {"Alice_B-2.x", true},
      {"x-", true},
      {"_svc", true},
      {longest, true},
      {longest + "a", false},
      {"", false},
      {"-a", false},
      {"a b", false},
      {"a;b", false},
      {"a'b", false},
      {"a\"b", false},
      {"a$", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"\xc3\xa9t\xc3\xa9", false},  // not portable, whatever the locale
  };
  for (const Case &c : cases) EXPECT_EQ(zark_srv_user_name_ok(c.name.c_str()), c.ok) << c.name;
  // Null is answered with false, not read as a string.
  EXPECT_FALSE(zark_srv_user_name_ok(nullptr));
}

}  // namespace
