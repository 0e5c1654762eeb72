/*
 * Tests of the hand-over of the desktop program's files to the desktop user:
 * made when missing, taken over with their content when present, never
 * through a link or onto something that is not a regular file.
 */
#include "zark_srv_ui_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/odr_child.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

using odr_test::read_text;
using odr_test::scratch_dir;
using odr_test::write_text;

// Runs the hand-over with a scratch folder as the working directory.
class ui_files : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(ODR_user_ids("nobody", &m_uid, nullptr), 0);
    ASSERT_NE(getcwd(m_old_cwd, sizeof m_old_cwd), nullptr);
    ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    m_log = vtc_logopen("srv", nullptr);
  }
  void TearDown() override {
    if (m_log != nullptr) vtc_logclose(m_log);
    if (m_old_cwd[0] != '\0') {
      EXPECT_EQ(chdir(m_old_cwd), 0);
    }
  }
  int hand() { return vel::zark_srv_hand_ui_files(m_log, "nobody"); }
  bool owned_by_user(const std::string &name, mode_t mode) {
    struct stat st;
    return lstat(m_dir.path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == m_uid &&
           (st.st_mode & 07777) == mode;
  }

  scratch_dir m_dir;
  uid_t m_uid = 0;
  char m_old_cwd[4096] = "";
  struct vtc_handle *m_log = nullptr;
};

// The pid file and the logs are the user's alone, whatever the umask.
TEST_F(ui_files, missing_files_are_made_for_the_user) {
  for (mode_t mask : {000, 022, 077}) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const mode_t old_mask = umask(mask);
    EXPECT_EQ(hand(), 3);
    umask(old_mask);
    for (const char *name : {"velzark_ui_stdout.txt", "velzark_ui_stderr.txt"}) {
      struct stat st;
      ASSERT_EQ(lstat(dir.path(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, m_uid) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask << " " << name;
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.path("velzark_ui.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
  }
}

// A file of root's, even one every user could write, becomes the user's
// with its mode; its content stays for the program to truncate itself.
TEST_F(ui_files, present_files_are_taken_over_with_their_content) {
  write_text(m_dir.path("velzark_ui_stdout.txt"), "earlier run\n");
  ASSERT_EQ(chmod(m_dir.path("velzark_ui_stdout.txt").c_str(), 0666), 0);
  write_text(m_dir.path("velzark_ui.pid"), "42");
  ASSERT_EQ(chmod(m_dir.path("velzark_ui.pid").c_str(), 0644), 0);
  EXPECT_EQ(hand(), 3);
  EXPECT_TRUE(owned_by_user("velzark_ui_stdout.txt", 0600));
  EXPECT_EQ(read_text(m_dir.path("velzark_ui_stdout.txt")), "earlier run\n");
  EXPECT_TRUE(owned_by_user("velzark_ui.pid", 0600));
}

// Whatever sits at a name that is not a regular file stays as it is, and so
// does anything a link points to; the other files are still handed over.
TEST_F(ui_files, links_and_other_kinds_are_left_alone) {
  struct case_t {
    const char *what;
    void (*plant)(const std::string &dir, const std::string &name);
  };
  const case_t cases[] = {
      {"a link to a file of root's",
       [](const std::string &dir, const std::string &name) {
         write_text(dir + "/target", "root's\n");
         ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/" + name).c_str()), 0);
       }},
      {"a dangling link",
       [](const std::string &dir, const std::string &name) {
         ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/" + name).c_str()), 0);
       }},
      {"a directory",
       [](const std::string &dir, const std::string &name) {
         ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
       }},
      {"a FIFO",
       [](const std::string &dir, const std::string &name) {
         ASSERT_EQ(mkfifo((dir + "/" + name).c_str(), 0644), 0);
       }},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    c.plant(dir.path(), "velzark_ui.pid");
    EXPECT_EQ(hand(), 2);
    struct stat st;
    if (lstat(dir.path("target").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, 0u);
    }
    ASSERT_EQ(lstat(dir.path("velzark_ui.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(ui_files, an_unknown_user_gets_nothing) {
  EXPECT_EQ(vel::zark_srv_hand_ui_files(m_log, "no-such-user-velzark"), -1);
  EXPECT_NE(access(m_dir.path("velzark_ui.pid").c_str(), F_OK), 0);
}

}  // namespace
