/*
 * Tests of the pid file: writing and reading the pid, the single-instance
 * lock between two processes, recovery of a file left by a killed process,
 * release, the strict pid syntax, the file's mode whatever the umask, and
 * the lock's holder (a read lock names none). Lock tests fork a second
 * process.
 */
#include "vpf.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "odr.h"
#include "odr_child.h"
#include "odr_fd.h"

namespace {

using odr_test::child_result;
using odr_test::read_text;
using odr_test::run_child;
using odr_test::scratch_dir;
using odr_test::write_text;

// Follows the normal life of a handle: open, write, check, release. The file must hold exactly the
// digits, because VPF_ReadPid() rejects a trailing newline.
TEST(Vpf, OpenWriteHoldsThePidWithoutNewline) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("velzark.pid");
  struct vpf_fh *pfh = VPF_Open(path.c_str(), 0644, nullptr);
  ASSERT_NE(pfh, nullptr);
  ASSERT_EQ(VPF_Write(pfh), 0);
  EXPECT_EQ(read_text(path), std::to_string(getpid()));
  pid_t pid = 0;
  EXPECT_EQ(VPF_ReadPid(path.c_str(), &pid), 0);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(VPF_Check(pfh), 0);
  // The second argument 1 also frees the handle, so pfh must not be used afterwards. The file
  // itself is gone after the release.
  EXPECT_EQ(VPF_Release(pfh, 1), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(Vpf, SecondProcessIsRefusedAndTheFirstPidStays) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("velzark.pid");
  struct vpf_fh *pfh = VPF_Open(path.c_str(), 0644, nullptr);
  ASSERT_NE(pfh, nullptr);
  ASSERT_EQ(VPF_Write(pfh), 0);
  const std::string mine = std::to_string(getpid());

  // The child's return value becomes its exit status, so errno is examined inside the child and
  // only the verdict crosses to the parent.
  child_result plain = run_child([&] {
    struct vpf_fh *other = VPF_Open(path.c_str(), 0644, nullptr);
    return other == nullptr && errno == EAGAIN ? 0 : 1;
  });
  EXPECT_TRUE(plain.exited(0));
  // Passing a place for the holder changes the error from EAGAIN to EEXIST and fills in the pid.
  // The child prints it, and the parent compares the captured output with its own pid.
  child_result asking = run_child([&] {
    pid_t holder = 0;
    struct vpf_fh *other = VPF_Open(path.c_str(), 0644, &holder);
    if (other != nullptr || errno != EEXIST) return 1;
    printf("%d", static_cast<int>(holder));
    return 0;
  });
  EXPECT_TRUE(asking.exited(0));
  EXPECT_EQ(asking.out, mine);
  EXPECT_EQ(read_text(path), mine);
  VPF_Release(pfh, 1);
}

TEST(Vpf, FileLeftByAKilledProcessIsTakenOver) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("velzark.pid");
  // The pipe tells the parent when the child is ready: the byte is sent only after the lock is
  // taken and the pid written.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  odr_fd ready_r(ready[0]), ready_w(ready[1]);
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // If the parent fails before it reaches the kill, the alarm ends the child after 20 seconds
    // instead of leaving it paused forever.
    alarm(20);
    ready_r.reset();
    struct vpf_fh *pfh = VPF_Open(path.c_str(), 0644, nullptr);
    if (pfh == nullptr || VPF_Write(pfh) != 0) _exit(1);
    (void)write(ready_w.get(), "k", 1);
    for (;;) pause();  // until killed
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 and the
  // test fail. Left open, it would keep the read blocked.
  ready_w.reset();
  char c = 0;
  ASSERT_EQ(read(ready_r.get(), &c, 1), 1);
  ready_r.reset();
  // SIGKILL cannot be caught, so the child has no chance to remove its file. Waiting for it makes
  // sure that the process is gone, and its lock with it, before the file is opened again.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(read_text(path), std::to_string(pid));

  struct vpf_fh *pfh = VPF_Open(path.c_str(), 0644, nullptr);
  ASSERT_NE(pfh, nullptr);
  ASSERT_EQ(VPF_Write(pfh), 0);
  EXPECT_EQ(read_text(path), std::to_string(getpid()));
  VPF_Release(pfh, 1);
}

TEST(Vpf, ReadPidAcceptsOnlyACompletePositiveNumber) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  struct read_case {
    const char *content;
    int want;
    pid_t pid;
  };
  // The whole content must be digits and the value above 0. 2147483647 is the largest value of a
  // 32-bit pid and passes; 99999999999 does not fit and is refused.
  const read_case cases[] = {
      {"42", 0, 42},      {"42\n", EINVAL, 0},        {"", EINVAL, 0},
      {"abc", EINVAL, 0}, {"42x", EINVAL, 0},         {"0", EINVAL, 0},
      {"-5", EINVAL, 0},  {"99999999999", EINVAL, 0}, {"2147483647", 0, 2147483647},
  };
  const std::string path = tmp.path("pid");
  for (const read_case &c : cases) {
    write_text(path, c.content);
    pid_t pid = 0;
    EXPECT_EQ(VPF_ReadPid(path.c_str(), &pid), c.want) << '"' << c.content << '"';
    if (c.want == 0) {
      EXPECT_EQ(pid, c.pid);
    }
  }
  pid_t pid = 0;
  EXPECT_EQ(VPF_ReadPid(tmp.path("missing").c_str(), &pid), ENOENT);
}

TEST(Vpf, ReleaseWithoutFreeLeavesAClosedHandle) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("pid");
  struct vpf_fh *pfh = VPF_Open(path.c_str(), 0600, nullptr);
  ASSERT_NE(pfh, nullptr);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // With 0 the file is removed and closed but the handle stays allocated. Later calls can
  // therefore still look at it: VPF_Check() returns EINVAL, while write and a repeated release
  // return -1 and set errno.
  ASSERT_EQ(VPF_Release(pfh, 0), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(VPF_Check(pfh), EINVAL);
  EXPECT_EQ(VPF_Write(pfh), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(VPF_Release(pfh, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // Freeing is still possible once released, e.g. after a failed write.
  EXPECT_EQ(VPF_Release(pfh, 1), 0);
}

TEST(Vpf, ReleaseLeavesAFileThatIsNoLongerOurs) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("pid");
  struct vpf_fh *pfh = VPF_Open(path.c_str(), 0644, nullptr);
  ASSERT_NE(pfh, nullptr);
  // The file that was opened now has another name, and the one created next at the old path is a
  // different file. The release succeeds and must not delete the newcomer.
  ASSERT_EQ(rename(path.c_str(), tmp.path("moved").c_str()), 0);
  write_text(path, "someone else");
  EXPECT_EQ(VPF_Release(pfh, 1), 0);
  EXPECT_EQ(read_text(path), "someone else");
}

TEST(Vpf, BadPathsFailWithTheirErrorNumbers) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  // One byte more than the 4096 of Linux's PATH_MAX.
  std::string long_path(4097, 'a');
  EXPECT_EQ(VPF_Open(long_path.c_str(), 0644, nullptr), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(VPF_Open(tmp.path("no/such/pid").c_str(), 0644, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(VPF_Check(nullptr), EINVAL);
  EXPECT_EQ(VPF_Release(nullptr, 1), -1);
}

// A forked process that holds the pid-file lock on path until destroyed.
class lock_holder {
 public:
  // Returns once the child holds the lock or has failed. Failures are not reported here, so a test
  // must check holding() before it relies on the lock.
  explicit lock_holder(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    odr_fd ready_r(ready[0]), ready_w(ready[1]);
    fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      alarm(20);
      ready_r.reset();
      struct vpf_fh *pfh = nullptr;
      if (VPF_Take(path.c_str(), 0644, &pfh) != VPF_TAKEN) _exit(1);
      (void)!write(ready_w.get(), "k", 1);
      for (;;) pause();  // until killed
    }
    ready_w.reset();
    char c = 0;
    // A child that could not take the lock exits without writing, and the read then gives 0. A
    // failed fork leaves m_pid at -1 and is ruled out first.
    m_holding = m_pid > 0 && read(ready_r.get(), &c, 1) == 1;
  }
  ~lock_holder() { end(); }
  // Two copies would both kill and wait for the same pid, the second one after the system may have
  // given it to another process.
  lock_holder(const lock_holder &) = delete;
  lock_holder &operator=(const lock_holder &) = delete;

  bool holding() const { return m_holding; }
  pid_t pid() const { return m_pid; }
  // May be called more than once: the pid becomes -1, so the destructor then does nothing. Because
  // it waits for the child, the lock is free on return. Read pid() before calling it.
  void end() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_holding = false;
};

// Walks through the three answers: ENOENT without a file, ESRCH for a file nobody has locked, and
// 0 with the pid of the process that holds the lock.
TEST(Vpf, HolderIsTheProcessHoldingTheLockNotThePidInTheFile) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("velzark.pid");
  pid_t pid = 0;
  EXPECT_EQ(VPF_Holder(path.c_str(), &pid), ENOENT);
  // A file left by a killed process names a pid nobody holds the lock for.
  write_text(path, "1");
  EXPECT_EQ(VPF_Holder(path.c_str(), &pid), ESRCH);

  lock_holder holder(path);
  ASSERT_TRUE(holder.holding());
  ASSERT_EQ(VPF_Holder(path.c_str(), &pid), 0);
  EXPECT_EQ(pid, holder.pid());
  // Asking opens and closes the file: the holder keeps its lock.
  ASSERT_EQ(VPF_Holder(path.c_str(), &pid), 0);
  EXPECT_EQ(pid, holder.pid());

  holder.end();
  EXPECT_EQ(VPF_Holder(path.c_str(), &pid), ESRCH);
}

// A forked process holding a read lock on path, as any user who can open a
// file may take one.
TEST(Vpf, AReadLockNamesNoHolder) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("velzark.pid");
  write_text(path, "1");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  odr_fd ready_r(ready[0]), ready_w(ready[1]);
  fflush(nullptr);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    alarm(20);
    // The descriptor stays open while the child pauses, which keeps the read lock in place.
    // VPF_Holder() must still answer ESRCH, as if nobody held the file.
    odr_fd fd(ODR_flopen(path.c_str(), O_RDONLY | O_NONBLOCK, 0));
    if (!fd.valid()) _exit(1);
    (void)!write(ready_w.get(), "k", 1);
    for (;;) pause();
  }
  ready_w.reset();
  char c = 0;
  ASSERT_EQ(read(ready_r.get(), &c, 1), 1);
  pid_t pid = 0;
  EXPECT_EQ(VPF_Holder(path.c_str(), &pid), ESRCH);
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
}

// Whatever the umask and whatever mode a file left behind had, the pid file
// ends up with exactly the mode asked for.
TEST(Vpf, OpenSetsTheModeWhateverTheUmaskAndTheOldFile) {
  struct Case {
    mode_t umask;
    int old_mode;  // -1: no file yet
    mode_t mode;
  };
  // The rows go both ways: umask 0277 would strip the owner's write bit from 0600, and umask 077
  // would turn 0644 into 0600. Old files with wider modes must be narrowed to the requested one.
  const Case cases[] = {
      {000, -1, 0600},   {022, -1, 0600},   {077, -1, 0600},   {0277, -1, 0600},
      {000, 0644, 0600}, {022, 0666, 0600}, {077, 0644, 0600}, {077, -1, 0644},
  };
  for (const Case &c : cases) {
    scratch_dir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string path = tmp.path("velzark.pid");
    if (c.old_mode >= 0) {
      write_text(path, "1");
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    // The umask belongs to the whole process, so it is restored right after the call, before an
    // assertion can leave the test with it changed.
    const mode_t old_umask = umask(c.umask);
    struct vpf_fh *pfh = nullptr;
    const int taken = VPF_Take(path.c_str(), c.mode, &pfh);
    umask(old_umask);
    ASSERT_EQ(taken, VPF_TAKEN) << std::oct << c.umask;
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, c.mode)
        << std::oct << "umask " << c.umask << ", old mode " << c.old_mode;
    EXPECT_EQ(read_text(path), std::to_string(getpid()));
    EXPECT_EQ(VPF_Release(pfh, 1), 0);
  }
}

TEST(Vpf, TakeTellsTheOutcomesApart) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("velzark_srv.pid");
  struct vpf_fh *pfh = nullptr;
  {
    lock_holder holder(path);
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(VPF_Take(path.c_str(), 0644, &pfh), VPF_HELD);
    EXPECT_EQ(pfh, nullptr);
    EXPECT_EQ(read_text(path), std::to_string(holder.pid()));
  }
  // The holder was killed and reaped when the block above ended, so the same call that gave
  // VPF_HELD now succeeds.
  ASSERT_EQ(VPF_Take(path.c_str(), 0644, &pfh), VPF_TAKEN);
  ASSERT_NE(pfh, nullptr);
  EXPECT_EQ(read_text(path), std::to_string(getpid()));
  EXPECT_EQ(VPF_Release(pfh, 1), 0);

  // A directory cannot be opened for writing, which gives a failure that has nothing to do with
  // locking.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(VPF_Take(path.c_str(), 0644, &pfh), VPF_OPEN_FAILED);
  EXPECT_EQ(errno, EISDIR);
  // The variable still held the address of the freed handle, so this shows that a failed
  // VPF_Take() sets it to null.
  EXPECT_EQ(pfh, nullptr);
}

}  // namespace
