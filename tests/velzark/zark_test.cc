/*
 * Tests of the daemon's entry helpers: option scanner, usage text, start-up
 * command, single-instance guard, open-file limit and output rotation.
 * Threads: the test thread (and one forked child for the pid lock).
 */
#include "zark.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vtc_log.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using test::read_file;
using test::scoped_workdir;
using test::write_file;

// One command line and what must come of it. The fields after rc are checked for the failing rows
// too, so options scanned before the error must keep their effect: "-r -u" fails for want of a
// name yet leaves redirect on.
struct option_case {
  std::vector<std::string> words;
  // 0 to go on, 1 to stop. A request for help and a bad option both give 1.
  int rc;
  bool client_mode;
  std::string country;
  bool redirect;
  std::string owner;  // "" for none
  // Counts each v, whether bundled or apart: "-cvv" gives 2.
  unsigned verbosity;
  std::string err;
};

TEST(zark_options, parse_table) {
  // -c and -r flip their setting, so "-c -c" ends up off and "-rcr" leaves only client mode on. -C
  // and -u take the rest of their word, or else the whole next word even when it starts with '-':
  // "-Cv" is country "v" with verbosity 0.
  const option_case cases[] = {
      {{}, 0, false, "NN", false, "", 0, ""},
      {{"-c"}, 0, true, "NN", false, "", 0, ""},
      {{"-c", "-C", "KR"}, 0, true, "KR", false, "", 0, ""},
      {{"-c", "-c"}, 0, false, "NN", false, "", 0, ""},
      {{"-cvv"}, 0, true, "NN", false, "", 2, ""},
      {{"-CKR"}, 0, false, "KR", false, "", 0, ""},
      {{"-C", "KR", "-C", "US"}, 0, false, "US", false, "", 0, ""},
      {{"-Cv"}, 0, false, "v", false, "", 0, ""},
      {{"-C", "-c"}, 0, false, "-c", false, "", 0, ""},
      {{"-r"}, 0, false, "NN", true, "", 0, ""},
      {{"-r", "-r"}, 0, false, "NN", false, "", 0, ""},
      {{"-rcr"}, 0, true, "NN", false, "", 0, ""},
      {{"-u", "alice"}, 0, false, "NN", false, "alice", 0, ""},
      {{"-ualice", "-v"}, 0, false, "NN", false, "alice", 1, ""},
      {{"-r", "-u", "bob", "-v", "-v", "-v"}, 0, false, "NN", true, "bob", 3, ""},
      // A word without a leading '-' ends the options; the rest is ignored.
      {{"-c", "word", "-r"}, 0, true, "NN", false, "", 0, ""},
      {{"-", "-c"}, 0, false, "NN", false, "", 0, ""},
      {{"--", "-c"}, 0, false, "NN", false, "", 0, ""},
      {{"-c", "--", "-r"}, 0, true, "NN", false, "", 0, ""},
      // Usage requests and errors.
      {{"-h"}, 1, false, "NN", false, "", 0, ""},
      {{"-ch"}, 1, true, "NN", false, "", 0, ""},
      {{"-x"}, 1, false, "NN", false, "", 0, "illegal option -- x\n"},
      {{"-cx"}, 1, true, "NN", false, "", 0, "illegal option -- x\n"},
      {{"-:"}, 1, false, "NN", false, "", 0, "illegal option -- :\n"},
      {{"-C"}, 1, false, "NN", false, "", 0, "option requires an argument -- C\n"},
      {{"-r", "-u"}, 1, false, "NN", true, "", 0, "option requires an argument -- u\n"},
      {{"-vC"}, 1, false, "NN", false, "", 1, "option requires an argument -- C\n"},
  };
  for (const option_case &c : cases) {
    std::string name;
    for (const auto &w : c.words) name += w + " ";
    SCOPED_TRACE("argv: " + name);
    std::vector<std::string> words = c.words;
    // The program name goes in before any pointer is taken, because inserting at the front moves
    // the strings and would leave earlier pointers dangling.
    words.insert(words.begin(), "velzark");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    // Ends argv with a null pointer as main() receives it; the count passed below is words.size(),
    // which leaves it out.
    argv.push_back(nullptr);
    char *err_text = nullptr;
    size_t err_len = 0;
    FILE *err = open_memstream(&err_text, &err_len);
    // Fresh for each row, since a flag left on by one row would be flipped off by the next.
    zark_options opts;
    int rc = zark_parse_options((int)words.size(), argv.data(), opts, err);
    // The stream's text and length are only settled by a flush or close, so this comes before they
    // are read. The buffer outlives the stream and is freed by hand.
    fclose(err);
    std::string err_out(err_text, err_len);
    free(err_text);

    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(err_out, c.err);
    EXPECT_EQ(opts.client_mode, c.client_mode);
    EXPECT_EQ(opts.country, c.country);
    EXPECT_EQ(opts.redirect, c.redirect);
    // A null owner is turned into an empty string first, since building a std::string from a null
    // pointer is undefined.
    EXPECT_EQ(opts.owner ? std::string(opts.owner) : std::string(), c.owner);
    EXPECT_EQ(opts.verbosity_raise, c.verbosity);
  }
}

TEST(zark_options, usage_text_is_the_eight_lines) {
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  zark_usage(out);
  fclose(out);
  std::string usage(text, len);
  free(text);
  EXPECT_EQ(usage,
            "Usage: velzark [options]\n"
            "Options:\n"
            "  -c              Enable the peer client.\n"
            "  -C <cc>         Specify the country code.\n"
            "  -h              Show this help message and exit.\n"
            "  -r              Redirect stdout and stderr to log file.\n"
            "  -u <username>   Specify the owner for unix-domain socket.\n"
            "  -v              Increase verbosity.\n");
}

TEST(zark_options, initial_command_follows_start_mode) {
  zark_options opts;
  EXPECT_EQ(zark_initial_command(opts), "server_start");
  opts.client_mode = true;
  EXPECT_EQ(zark_initial_command(opts), "client_start NN");
  opts.country = "KR";
  EXPECT_EQ(zark_initial_command(opts), "client_start KR");
  // The command has room for 63 characters.
  opts.country = std::string(100, 'Z');
  // "client_start " takes 13 of the 63 characters, which leaves 50 of the 100 letters: an overlong
  // country is cut, not refused.
  std::string cmd = zark_initial_command(opts);
  EXPECT_EQ(cmd.size(), 63u);
  EXPECT_EQ(cmd, "client_start " + std::string(50, 'Z'));
}

// A client mode left on by a dead daemon is resumed unless -c says which.
TEST(zark_options, initial_command_resumes_a_client_mode_left_on) {
  struct row {
    bool client_mode;
    const char *country;
    const char *resumed;
    bool resumed_encrypted;
    const char *want;
  };
  // With client mode on, the country from the options wins over the resumed one (US over KR). With
  // it off, the resumed country is used and the default NN plays no part.
  const row rows[] = {
      {false, "NN", "KR", false, "client_start KR"},
      {false, "NN", "KR", true, "client_start KR encrypted"},
      {false, "NN", "", false, "server_start"},
      {true, "US", "KR", false, "client_start US"},
      {true, "NN", "", false, "client_start NN"},
  };
  for (const row &r : rows) {
    zark_options opts;
    opts.client_mode = r.client_mode;
    opts.country = r.country;
    EXPECT_EQ(zark_initial_command(opts, r.resumed, r.resumed_encrypted), r.want) << r.resumed;
  }
}

// The time is passed in, so the names are known beforehand. Its fraction is dropped: .75 past
// second 20 still gives 221320.
TEST(zark_log_rotate, moves_both_files_to_utc_stamped_names) {
  // Built before any file is written, because the log names are relative to the working directory.
  scoped_workdir dir;
  write_file("velzark_stdout.txt", "old out\n");
  write_file("velzark_stderr.txt", "old err\n");
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  zark_log_rotate_at(1700000000.75);
  EXPECT_FALSE(std::filesystem::exists("velzark_stdout.txt"));
  EXPECT_FALSE(std::filesystem::exists("velzark_stderr.txt"));
  EXPECT_EQ(read_file("velzark_stdout-20231114-221320.txt"), "old out\n");
  EXPECT_EQ(read_file("velzark_stderr-20231114-221320.txt"), "old err\n");
}

// A run's log from a version that let every user read it is shut to others
// once moved aside; the owner's and the group's bits stay.
TEST(zark_log_rotate, rotated_logs_are_shut_to_others) {
  scoped_workdir dir;
  // Each pair is the mode before and after rotation. Only the last octal digit is cleared: 0666
  // becomes 0660, while 0640 and 0600 stay as they are.
  const mode_t modes[][2] = {{0644, 0640}, {0666, 0660}, {0640, 0640}, {0600, 0600}};
  double t = 1700000000;
  for (const auto &m : modes) {
    write_file("velzark_stdout.txt", "old out\n");
    // Set explicitly, since the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod("velzark_stdout.txt", m[0]), 0);
    zark_log_rotate_at(t);
    char name[64];
    snprintf(name, sizeof name, "velzark_stdout-%s.txt",
             t == 1700000000 ? "20231114-221320" : "20231114-221321");
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0) << name;
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, m[1]) << std::oct << m[0];
    // The second and later rows share the stamp 221321, so each must clear its file away for the
    // next.
    std::filesystem::remove(name);
    t = 1700000001;
  }
}

TEST(zark_log_rotate, missing_files_are_skipped) {
  scoped_workdir dir;
  write_file("velzark_stderr.txt", "only err\n");
  zark_log_rotate_at(0.0);
  EXPECT_FALSE(std::filesystem::exists("velzark_stdout-19700101-000000.txt"));
  EXPECT_EQ(read_file("velzark_stderr-19700101-000000.txt"), "only err\n");
  // Nothing left to rotate: no file appears.
  zark_log_rotate_at(60.0);
  // Second 60 would give a new stamp, 000100, so a file made by mistake would show up as a second
  // entry instead of hiding behind the first.
  size_t entries = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u);
}

// Each test gets its own directory, hence its own velzark.pid. m_dir is built before SetUp and
// removed after TearDown.
class zark_pid_lock : public ::testing::Test {
 protected:
  void SetUp() override {
    m_log = vtc_logopen("os", nullptr);
    ASSERT_NE(m_log, nullptr);
  }
  void TearDown() override { vtc_logclose(m_log); }
  struct vtc_handle *m_log = nullptr;
  scoped_workdir m_dir;
};

TEST_F(zark_pid_lock, second_holder_is_refused_and_file_kept) {
  int status = -1;
  ASSERT_EQ(zark_take_pid_lock(m_log, &status), 0);
  // Reading the file is left to the end: closing any descriptor of it would
  // drop this process's record lock.
  testing::internal::CaptureStdout();
  // Empties the buffer before the fork; otherwise the child would hold a copy of pending output
  // and print it again.
  fflush(stdout);
  // Record locks belong to a process and are not inherited over fork. A second try in this same
  // process would not conflict with the first, so a child has to make it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int child_status = -1;
    int rc = zark_take_pid_lock(m_log, &child_status);
    // _exit does not flush stdio, so without this the warning could be missing from the captured
    // output.
    fflush(stdout);
    // _exit keeps the child from running on into the test's clean-up, which would delete the
    // parent's directory. A refusal with status 1 gives 10 + 1 = 11, an untouched status gives 9,
    // and a lock wrongly granted gives 99.
    _exit(rc == -1 ? 10 + child_status : 99);
  }
  int wstatus = 0;
  // Waiting first makes sure that the child's warning is complete before the capture is read.
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 11);  // refused, exit status 1
  EXPECT_NE(out.find("os   [WARN]  velzark is already running.  Exit.\n"), std::string::npos)
      << out;
  // The parent's pid, with no newline after it: the refused child must not have overwritten the
  // holder's number.
  EXPECT_EQ(read_file("velzark.pid"), std::to_string(getpid()));
}

TEST_F(zark_pid_lock, other_open_failure_exits_zero) {
  // A directory under the pid file's name cannot be opened for writing, even by root, so the call
  // fails without any lock being held.
  std::filesystem::create_directory("velzark.pid");
  testing::internal::CaptureStdout();
  int status = -1;
  EXPECT_EQ(zark_take_pid_lock(m_log, &status), -1);
  std::string out = testing::internal::GetCapturedStdout();
  // Starts at -1, so 0 shows that the call set it. A running instance gives 1 instead.
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("[WARN]  VPF_Open() failed: "), std::string::npos) << out;
}

TEST(zark_open_files, soft_limit_is_raised_to_hard_limit) {
  struct vtc_handle *log = vtc_logopen("zark", nullptr);
  ASSERT_NE(log, nullptr);
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Lowers the soft limit to give the call something to raise, for example to 512 under a hard
  // limit of 1024. A hard limit of 64 or less is left alone.
  if (rl.rlim_max > 64) {
    struct rlimit lower = {rl.rlim_max / 2, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  EXPECT_EQ(zark_raise_open_files_limit(log), 0);
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // Read back from the kernel instead of relying on the return value. The limit is process-wide,
  // so later tests in this process run with the raised one.
  EXPECT_EQ(after.rlim_cur, rl.rlim_max);
  // Already at the hard limit: nothing to do.
  EXPECT_EQ(zark_raise_open_files_limit(log), 0);
  vtc_logclose(log);
}

}  // namespace
}  // namespace vel
