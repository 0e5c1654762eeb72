// The shell's decisions that need no display: the title-bar rule and the
// single-instance pid file (taken, its mode, refused while held, unusable
// path).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ui_shell_instance.h"
#include "ui_shell_titlebar.h"

namespace vel::ui {
namespace {

TEST(ShellTitleBar, HeaderBarOnlyUnderGnomeShellOrWithoutX11) {
  struct {
    bool x11;
    const char *wm;
    bool header_bar;
  } cases[] = {
      {true, "GNOME Shell", true}, {true, "Mutter", false},      {true, "unknown", false},
      {true, "", false},           {true, "gnome shell", false}, {false, "", true},
      {false, "Mutter", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(wants_header_bar(c.x11, c.wm), c.header_bar) << c.x11 << " " << c.wm;
  }
}

class ShellInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ui_shell_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_pid_file = m_dir + "/" + k_ui_pid_file;
  }
  void TearDown() override {
    unlink(m_pid_file.c_str());
    unlink((m_dir + "/out").c_str());
    rmdir(m_dir.c_str());
  }

  // Runs take_instance_lock in a child (the lock is per process) with its
  // standard output in a file; returns its exit status and output.
  std::pair<int, std::string> second_instance() {
    std::string out_path = m_dir + "/out";
    pid_t child = fork();
    if (child == 0) {
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(99);
      instance_outcome out = take_instance_lock(m_pid_file.c_str());
      fflush(stdout);
      _exit(out.lock ? 0 : 10 + out.exit_status);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    std::ifstream in(out_path);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  std::string m_dir;
  std::string m_pid_file;
};

TEST_F(ShellInstance, FirstTakesTheLockAndWritesItsPid) {
  instance_outcome first = take_instance_lock(m_pid_file.c_str());
  ASSERT_TRUE(first.lock);
  std::ifstream in(m_pid_file);
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, std::to_string(getpid()));
}

// Only the user may open the pid file (anyone who can open it can read-lock
// it and keep the program from starting), whatever the umask and whatever
// mode a file left by an earlier version had.
TEST_F(ShellInstance, ThePidFileIsTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {000, 022, 077}) {
    {
      std::ofstream old(m_pid_file);
      old << "1";
    }
    ASSERT_EQ(chmod(m_pid_file.c_str(), 0644), 0);
    const mode_t old_mask = umask(mask);
    instance_outcome first = take_instance_lock(m_pid_file.c_str());
    umask(old_mask);
    ASSERT_TRUE(first.lock);
    struct stat sb;
    ASSERT_EQ(stat(m_pid_file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << std::oct << mask;
  }
}

TEST_F(ShellInstance, SecondIsRefusedWithStatusOneWhileTheFirstHoldsIt) {
  instance_outcome first = take_instance_lock(m_pid_file.c_str());
  ASSERT_TRUE(first.lock);
  auto [status, output] = second_instance();
  EXPECT_EQ(status, 11);  // no lock, exit status 1
  EXPECT_EQ(output, "VELEC_00174: velzark_ui is already running.  Exit.");
  // The refused start leaves the holder's pid in place.
  std::ifstream in(m_pid_file);
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, std::to_string(getpid()));
}

TEST_F(ShellInstance, TakenAgainOnceTheHolderHasGone) {
  { instance_outcome first = take_instance_lock(m_pid_file.c_str()); }
  auto [status, output] = second_instance();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "");
}

TEST_F(ShellInstance, UnusablePathEndsWithStatusZero) {
  std::string missing = m_dir + "/no/such/dir/velzark_ui.pid";
  instance_outcome out = take_instance_lock(missing.c_str());
  EXPECT_FALSE(out.lock);
  EXPECT_EQ(out.exit_status, 0);
}

}  // namespace
}  // namespace vel::ui
