/*
 * Tests of what the service does to the daemon: the start command line as
 * the shell runs it, the check by the pid-file lock's holder (never by the
 * pid written in the file), the start that queues the command only for a
 * daemon that does not run, and the stop that signals only the lock's
 * holder and waits a bounded time.
 */
#include "zark_srv_daemon.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/odr_child.h"
#include "odr.h"
#include "odr_fd.h"
#include "vpf.h"
#include "vtc_log.h"
#include "zark_srv_proto.h"

namespace {

using namespace std::chrono_literals;
using odr_test::read_text;
using odr_test::scratch_dir;
using odr_test::write_text;
using vel::zark_srv_daemon;
using vel::zark_srv_daemon_command;

TEST(zark_srv_daemon_command, the_daemon_is_started_with_quoted_words) {
  EXPECT_EQ(zark_srv_daemon_command("/opt/velzark/1.0.7/bin", "nobody"),
            "exec '/opt/velzark/1.0.7/bin/velzark' -r -u 'nobody'\n");
  EXPECT_EQ(zark_srv_daemon_command("/opt/velzark/1.0.7/bin", nullptr),
            "exec '/opt/velzark/1.0.7/bin/velzark' -r\n");
}

// Whatever the user name holds, the shell runs the program with the three
// words -r, -u and the name, and nothing else.
TEST(zark_srv_daemon_command, no_user_name_changes_what_the_shell_runs) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string bin = tmp.path("b in");  // a blank in the directory too
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string args = tmp.path("args");
  const std::string trap = tmp.path("trap");
  write_text(bin + "/velzark",
             "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done > '" + args + "'\n");
  ASSERT_EQ(chmod((bin + "/velzark").c_str(), 0755), 0);

  const std::string names[] = {
      "nobody",
      "a;touch " + trap,
      "$(touch " + trap + ")",
      "`touch " + trap + "`",
      "a' ; touch " + trap + " ; '",
      "a\ntouch " + trap,
      "x' '-c",
      "*",
  };
  for (const std::string &name : names) {
    std::string line = zark_srv_daemon_command(bin.c_str(), name.c_str());
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    unlink(args.c_str());
    const std::string script = line;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "/bin/sh", "-c", script.c_str(), (char *)nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    EXPECT_EQ(read_text(args), "[-r][-u][" + name + "]") << name;
    EXPECT_NE(access(trap.c_str(), F_OK), 0) << name;
  }
}

class zark_srv_daemon_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tmp.ok());
    m_log = vtc_logopen("srv", nullptr);
    ASSERT_NE(m_log, nullptr);
  }
  void TearDown() override { vtc_logclose(m_log); }

  // holder_result: what the stand-in for the lock's holder answers (0: pid
  // 42 holds it); k_real_lock asks the pid file's real lock.
  static constexpr int k_real_lock = -1;
  zark_srv_daemon daemon(int holder_result, int execute_result = 0) {
    zark_srv_daemon::holder_fn holder;
    if (holder_result != k_real_lock) {
      holder = [this, holder_result](const char *path, pid_t *pid) {
        m_asked.push_back(path);
        if (holder_result == 0) *pid = 42;
        return holder_result;
      };
    }
    return zark_srv_daemon(m_log, "nobody", m_pid_path, std::move(holder),
                           [this, execute_result](const std::string &line) {
                             m_executed.push_back(line);
                             return execute_result;
                           });
  }

  scratch_dir m_tmp;
  const std::string m_pid_path = m_tmp.path("velzark.pid");
  struct vtc_handle *m_log = nullptr;
  std::vector<std::string> m_asked;
  std::vector<std::string> m_executed;
};

TEST_F(zark_srv_daemon_fixture, check_asks_who_holds_the_pid_file_lock) {
  struct Case {
    int holder_result;
    int status;
  };
  const Case cases[] = {
      {0, 200},
      {ENOENT, 404},  // no pid file
      {ESRCH, 404},   // a file that nobody holds
      {EACCES, 404},  // no way to tell: a start costs nothing
  };
  for (const Case &c : cases) {
    m_asked.clear();
    EXPECT_EQ(daemon(c.holder_result).check(), c.status) << c.holder_result;
    EXPECT_EQ(m_asked, std::vector<std::string>{m_pid_path});
  }
}

// A pid file left by a killed daemon names whichever process got the pid
// next: a live process that is no daemon is not taken for one.
TEST_F(zark_srv_daemon_fixture, a_stale_pid_of_a_live_process_is_no_daemon) {
  EXPECT_EQ(daemon(k_real_lock).check(), 404);
  for (pid_t live : {getpid(), getppid(), pid_t(1)}) {
    write_text(m_pid_path, std::to_string(live));
    EXPECT_EQ(daemon(k_real_lock).check(), 404) << live;
  }
  EXPECT_EQ(daemon(k_real_lock).start(), 200);
  EXPECT_EQ(m_executed.size(), 1u);
}

TEST_F(zark_srv_daemon_fixture, start_queues_command_only_without_a_daemon) {
  EXPECT_EQ(daemon(0).start(), 200);
  EXPECT_TRUE(m_executed.empty());

  EXPECT_EQ(daemon(ESRCH).start(), 200);
  ASSERT_EQ(m_executed.size(), 1u);
  EXPECT_EQ(m_executed[0], zark_srv_daemon_command(ODR_getDirBin(), "nobody"));

  testing::internal::CaptureStdout();
  EXPECT_EQ(daemon(ESRCH, -1).start(), 503);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("srv  [ERROR] VELEC_00091: ODR_Execute() failed.\n"), std::string::npos)
      << out;
}

// A forked stand-in for the daemon: holds the pid-file lock; with
// ignore_term it does not stop on SIGTERM.
pid_t fake_daemon(const std::string &pid_path, bool ignore_term) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  odr_fd ready_r(ready[0]), ready_w(ready[1]);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    struct vpf_fh *pfh = nullptr;
    if (VPF_Take(pid_path.c_str(), 0644, &pfh) != VPF_TAKEN) _exit(1);
    (void)!write(ready_w.get(), "k", 1);
    for (;;) pause();
  }
  // Only the child's copy of the write end left: a child that dies early
  // ends the read.
  ready_w.reset();
  char c = 0;
  return read(ready_r.get(), &c, 1) == 1 ? pid : -1;
}

TEST_F(zark_srv_daemon_fixture, a_lock_holder_runs_whatever_the_file_says) {
  pid_t pid = fake_daemon(m_pid_path, false);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(daemon(k_real_lock).check(), 200);
  write_text(m_pid_path, "1");
  EXPECT_EQ(daemon(k_real_lock).check(), 200);
  EXPECT_EQ(daemon(k_real_lock).start(), 200);
  EXPECT_TRUE(m_executed.empty());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(daemon(k_real_lock).check(), 404);
}

TEST_F(zark_srv_daemon_fixture, stop_signals_the_lock_holder_and_waits_for_it) {
  // Nothing to stop: no file, or a file that nobody holds (its pid is not
  // signalled, whoever has it now).
  EXPECT_EQ(daemon(k_real_lock).stop(100ms), 0);
  write_text(m_pid_path, "1");
  EXPECT_EQ(daemon(k_real_lock).stop(100ms), 0);

  pid_t pid = fake_daemon(m_pid_path, false);
  ASSERT_GT(pid, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(daemon(k_real_lock).stop(5000ms), 0);
  std::string out = testing::internal::GetCapturedStdout();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_NE(out.find("Asked velzark (pid " + std::to_string(pid) + ") to stop."), std::string::npos)
      << out;
}

TEST_F(zark_srv_daemon_fixture, stop_gives_up_after_its_wait) {
  pid_t pid = fake_daemon(m_pid_path, true);
  ASSERT_GT(pid, 0);
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon(k_real_lock).stop(300ms), -1);
  const auto took = std::chrono::steady_clock::now() - t0;
  std::string out = testing::internal::GetCapturedStdout();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_NE(out.find("[WARN]  VELEC_00285: velzark (pid " + std::to_string(pid) +
                     ") still runs 300 ms after SIGTERM; not waiting."),
            std::string::npos)
      << out;
}

}  // namespace
