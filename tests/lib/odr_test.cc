/*
 * Tests of the OS layer: start-up and redirection (in forked children, since
 * they change the process), the assertion reporter, reading and running,
 * string and address helpers, diagnostics, whole-file locks and shared file
 * mappings. Single-threaded; lock tests use a second process.
 */
#include "odr.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "odr_child.h"
#include "odr_fd.h"
#include "odr_small_file.h"
#include "vsb.h"
#include "vtc_log.h"
#include "zark_build.h"

namespace {

using odr_test::child_result;
using odr_test::read_text;
using odr_test::run_child;
using odr_test::scratch_dir;
using odr_test::write_text;

// ---- start-up ----

std::string current_dir() {
  // A failed getcwd becomes an empty string, which equals no path a test expects, so the failure
  // shows up as an ordinary mismatch.
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Each check in the child has its own return code, which becomes the exit code. The status printed
// on failure is the raw wait status, so on Linux code 10 appears as 2560 (10 * 256).
TEST(OdrLibinit, EntersAndCreatesTheGivenDirectoryAndSetsUpTheProcess) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string work = tmp.path("work");
  child_result r = run_child([&] {
    umask(022);
    ODR_libinit(work.c_str());
    // The comparison is plain text, and getcwd returns a path with symbolic links resolved. It
    // holds only if the scratch path contains no link.
    if (current_dir() != work) return 10;
    struct stat sb;
    // The mask 07777 keeps the set-id and sticky bits, so a directory with one of those set fails
    // too.
    if (stat(work.c_str(), &sb) != 0 || (sb.st_mode & 07777) != 0755) return 11;
    struct sigaction sa;
    if (sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN ||
        (sa.sa_flags & SA_RESTART) == 0)
      return 12;
    struct rlimit rl;
    // The soft core limit has to be raised to the hard one. If the hard limit is 0, equality at 0
    // passes as well.
    if (getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_cur != rl.rlim_max) return 13;
    if (odr_vl == nullptr) return 14;
    // A write to a pipe nobody reads fails instead of killing the process.
    int fds[2];
    if (pipe(fds) != 0) return 15;
    // The child holds both ends of the pipe, so this close removes the only reader. Were SIGPIPE
    // not ignored, the write below would kill the child and exited(0) would be false.
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 16;
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " out: " << r.out;
}

// The desktop user works in the same directory: 0755 whatever the umask
// the program was started with.
TEST(OdrLibinit, TheDirectoryMadeIs0755WhateverTheUmask) {
  // A plain mkdir with 0755 passes only under the first two masks: 077 would leave 0700, and 0777
  // would leave no permission bits.
  for (mode_t mask : {000, 002, 077, 0777}) {
    scratch_dir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string work = tmp.path("work");
    child_result r = run_child([&] {
      umask(mask);
      ODR_libinit(work.c_str());
      struct stat sb;
      if (stat(work.c_str(), &sb) != 0) return 10;
      return (sb.st_mode & 07777) == 0755 ? 0 : 11;
    });
    // std::oct stays in force for the rest of the message, so the status is octal too: code 10
    // reads 5000.
    EXPECT_TRUE(r.exited(0)) << std::oct << "umask " << mask << ": status " << r.status;
  }
}

// The first call fixes the directory and the log handle for the process. The second, given another
// path, must not change directory, create that path or replace odr_vl.
TEST(OdrLibinit, SecondCallChangesNothing) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string first = tmp.path("first");
  const std::string second = tmp.path("second");
  child_result r = run_child([&] {
    ODR_libinit(first.c_str());
    struct vtc_handle *vl = odr_vl;
    ODR_libinit(second.c_str());
    if (current_dir() != first) return 10;
    if (access(second.c_str(), F_OK) == 0) return 11;
    if (odr_vl != vl) return 12;
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
}

TEST(OdrLibinit, ExistingDirectoryIsUsedAsItIs) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  child_result r = run_child([&] {
    ODR_libinit(tmp.path().c_str());
    return current_dir() == tmp.path() ? 0 : 10;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
}

// Several levels of the path are missing, and libinit does not create parents. The lambda's 0
// would mean that the call returned, so exit code 1 can only come from inside it.
TEST(OdrLibinit, MissingParentIsFatal) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string work = tmp.path("no/such/dir");
  child_result r = run_child([&] {
    ODR_libinit(work.c_str());
    return 0;
  });
  EXPECT_TRUE(r.exited(1)) << "status " << r.status;
  EXPECT_EQ(r.err, "[FATAL] Cannot create working directory '" + work +
                       "': 2 No such file or directory\n");
}

// Null and empty both mean the install's var directory. This test cannot
// create the install tree, so it checks whichever outcome the machine allows.
TEST(OdrLibinit, NullOrEmptyMeansTheDefaultDirectory) {
  struct stat sb;
  const bool have_root = stat(ZARK_ROOT, &sb) == 0;
  const bool have_var = stat(ZARK_DIR_VAR, &sb) == 0;
  // With the root present but no var directory, the call would really create it on this machine.
  // The two remaining cases are harmless: var exists and is entered, or its parent is missing and
  // the call fails.
  if (have_root && !have_var) GTEST_SKIP() << "would create " ZARK_DIR_VAR;
  // The cast gives both list elements the type const char *. A bare nullptr beside a string
  // literal would leave the loop's list type undeducible.
  for (const char *dir : {static_cast<const char *>(nullptr), ""}) {
    child_result r = run_child([&] {
      ODR_libinit(dir);
      return current_dir() == ZARK_DIR_VAR ? 0 : 10;
    });
    if (have_var) {
      EXPECT_TRUE(r.exited(0)) << "status " << r.status;
    } else {
      EXPECT_TRUE(r.exited(1)) << "status " << r.status;
      EXPECT_EQ(r.err, "[FATAL] Cannot create working directory '" ZARK_DIR_VAR
                       "': 2 No such file or directory\n");
    }
  }
}

TEST(OdrPaths, ProgramDirectoryIsTheInstallBin) {
  EXPECT_STREQ(ODR_getDirBin(), "/opt/velzark/1.0.7/bin");
  EXPECT_STREQ(ZARK_DIR_VAR, "/opt/velzark/1.0.7/var");
}

// ---- redirection ----

TEST(OdrFreopen, BothStreamsGoToFreshUnbufferedFiles) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string out = tmp.path("out.txt");
  const std::string err = tmp.path("err.txt");
  // Existing text in the output file shows whether redirection empties it or appends to it.
  write_text(out, "old content that must go");
  child_result r = run_child([&] {
    // The log handle is opened before the redirection on purpose: its later line must follow
    // stdout into the file rather than stay with the stream that was current at opening.
    struct vtc_handle *vl = vtc_logopen("redir", nullptr);
    ODR_freopen_stdout_stderr(out.c_str(), err.c_str());
    printf("to-out ");
    fprintf(stderr, "to-err");
    vtc_log(vl, 2, "logged after redirection");
    // _exit flushes nothing: what reached the files was written unbuffered.
    _exit(0);
    return 0;
  });
  ASSERT_TRUE(r.exited(0));
  std::string out_text = read_text(out);
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(out_text.rfind("to-out ", 0), 0u) << out_text;
  EXPECT_NE(out_text.find("logged after redirection"), std::string::npos) << out_text;
  EXPECT_EQ(out_text.find("old content"), std::string::npos);
  EXPECT_EQ(read_text(err), "to-err");
  // Nothing may still reach the stdout that run_child captures once the stream has been
  // redirected.
  EXPECT_EQ(r.out, "");
}

// Logs hold other people's addresses: the owner's alone, or 0640 with the
// log readers' group, whatever the umask and whatever mode a file had.
TEST(OdrFreopen, LogFilesFollowTheReadersGroupNotTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files a group";
  struct mode_case {
    mode_t mask;
    long group;  // -1: no readers
    mode_t mode;
  };
  const mode_case cases[] = {
      {000, -1, 0600}, {077, -1, 0600}, {000, 4242, 0640}, {077, 4242, 0640}, {022, 4242, 0640}};
  for (const mode_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mask << " " << std::dec << c.group);
    scratch_dir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string out = tmp.path("out.txt");
    const std::string err = tmp.path("err.txt");
    // err.txt exists already with mode 0666 while out.txt is new, so each case covers both
    // tightening an old file and creating one.
    write_text(err, "earlier run\n");
    ASSERT_EQ(chmod(err.c_str(), 0666), 0);
    child_result r = run_child([&] {
      umask(c.mask);
      // The group has to be set before the redirection, because that is the step whose resulting
      // file modes are checked.
      ODR_set_log_group(c.group);
      ODR_freopen_stdout_stderr(out.c_str(), err.c_str());
      return 0;
    });
    ASSERT_TRUE(r.exited(0));
    for (const std::string &p : {out, err}) {
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << p;
      // With group -1 just the mode matters, 0600, so the file's group is not compared.
      if (c.group >= 0) {
        EXPECT_EQ(long(st.st_gid), c.group) << p;
      }
    }
  }
}

// A group counts as private when it bears the user's name and lists nobody else. A null list, an
// empty list and a list of just the user all qualify; "alice" with bob in it does not, nor does
// "staff" with alice alone.
TEST(OdrUser, OnlyAUsersPrivateGroupReadsTheLogs) {
  char alice[] = "alice", bob[] = "bob";
  char *none[] = {nullptr};
  char *only_alice[] = {alice, nullptr};
  char *shared[] = {alice, bob, nullptr};
  struct group_case {
    const char *group;
    char *const *members;
    int is_private;
  };
  const group_case cases[] = {
      {"alice", nullptr, 1}, {"alice", none, 1}, {"alice", only_alice, 1},
      {"alice", shared, 0},  {"users", none, 0}, {"staff", only_alice, 0},
  };
  for (const group_case &c : cases)
    EXPECT_EQ(ODR_group_is_private("alice", c.group, c.members), c.is_private) << c.group;
}

TEST(OdrFreopen, NullOrEmptyPathLeavesThatStreamAlone) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string err = tmp.path("err.txt");
  const std::string out = tmp.path("out.txt");
  child_result r = run_child([&] {
    // Each call redirects one stream. The second must also leave the earlier redirection of stderr
    // in place, which is why "E" is written after both calls.
    ODR_freopen_stdout_stderr(nullptr, err.c_str());
    ODR_freopen_stdout_stderr(out.c_str(), "");
    fprintf(stderr, "E");
    printf("O");
    return 0;
  });
  ASSERT_TRUE(r.exited(0));
  EXPECT_EQ(read_text(err), "E");
  EXPECT_EQ(read_text(out), "O");
  EXPECT_EQ(r.err, "");
}

// ---- assertions ----

TEST(OdrAssert, VasFailPrintsOneLineToStdoutAndAborts) {
  // The child's 0 is reached only if VAS_Fail returns, so an aborted status shows that it did not.
  // Its last argument appears as the number that ends the line.
  child_result r = run_child([] {
    VAS_Fail("fn", "file.cc", 12, "(m_log) != 0", 0);
    return 0;
  });
  EXPECT_TRUE(r.aborted()) << "status " << r.status;
  EXPECT_EQ(r.out, "assert fail! fn file.cc:12 (m_log) != 0 0\n");
}

TEST(OdrAssert, MacrosReportTheAssertedExpression) {
  child_result r = run_child([] {
    void *missing = nullptr;
    AN(missing);
    return 0;
  });
  EXPECT_TRUE(r.aborted());
  // The start of the line holds the function, file and line of this test, which change with edits,
  // so only the tail is matched. AN puts its argument in parentheses and appends "!= 0".
  EXPECT_NE(r.out.find(" (missing) != 0 0\n"), std::string::npos) << r.out;
}

// ---- reading ----

struct pipe_pair {
  // Until close_write is called, a reader that has drained the pipe waits for more instead of
  // seeing end of file. Tests that need the end must call it first.
  odr_fd rd_end, wr_end;
  pipe_pair() {
    int fds[2];
    // A constructor cannot use ASSERT_EQ, because that macro returns from the enclosing function
    // with an expression, so a failed pipe is only recorded here.
    EXPECT_EQ(pipe(fds), 0);
    rd_end.reset(fds[0]);
    wr_end.reset(fds[1]);
  }
  void close_write() { wr_end.reset(); }
  int rd() const { return rd_end.get(); }
  int wr() const { return wr_end.get(); }
  // The whole text goes in with one write before anyone reads, so it must fit in the pipe's buffer
  // or the test would block. A failed ASSERT leaves only this helper, not the calling test.
  void feed(const std::string &s) {
    ASSERT_EQ(write(wr(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
};

// The result counts both the newline and the closing zero: "ab\n" is 3 bytes plus 1, giving 4. The
// second call must find "cd\n" intact, so the first may not consume bytes past its own newline.
TEST(OdrReadline, ReadsOneLineWithNewlineAndZero) {
  pipe_pair p;
  p.feed("ab\ncd\n");
  p.close_write();
  char buf[16];
  // Filling with X proves that the zero at index 3 was written by the call and was not there
  // already.
  memset(buf, 'X', sizeof buf);
  ASSERT_EQ(ODR_readline(nullptr, p.rd(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("ab\n\0", 4));
  ASSERT_EQ(ODR_readline(nullptr, p.rd(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "cd\n");
}

TEST(OdrReadline, LineMustFitInBufferLengthMinusTwo) {
  struct line_case {
    size_t line_len;  // including the newline
    ssize_t want;
  };
  // For the 16-byte buffer the longest line is 14 bytes with its newline, returning 15 with the
  // zero. A 15-byte line fails with ENOBUFS, and a lone newline returns 2.
  for (const line_case &c : {line_case{14, 15}, line_case{15, -1}, line_case{1, 2}}) {
    pipe_pair p;
    p.feed(std::string(c.line_len - 1, 'a') + "\n");
    p.close_write();
    char buf[16];
    errno = 0;
    EXPECT_EQ(ODR_readline(nullptr, p.rd(), buf, sizeof buf), c.want) << c.line_len;
    if (c.want == -1) {
      EXPECT_EQ(errno, ENOBUFS);
    }
  }
}

// An unfinished last line is an error, not a short result: the "ab" already received does not
// count as a line.
TEST(OdrReadline, EndOfFileBeforeNewlineFails) {
  pipe_pair p;
  p.feed("ab");
  p.close_write();
  char buf[16];
  EXPECT_EQ(ODR_readline(nullptr, p.rd(), buf, sizeof buf), -1);
}

// The log goes to stdout, so the calls run in a child whose output is captured. The errno checks
// come after the calls have logged, so logging must not disturb the value the caller sees.
TEST(OdrRead, FailuresAreLoggedWithTheirNumberedMessages) {
  child_result r = run_child([] {
    struct vtc_handle *vl = vtc_logopen("test", nullptr);
    char buf[8];
    if (ODR_read(vl, -1, buf, sizeof buf) != -1 || errno != EBADF) return 10;
    if (ODR_recv(vl, -1, buf, sizeof buf, 0) != -1 || errno != EBADF) return 11;
    if (ODR_readline(vl, -1, buf, sizeof buf) != -1) return 12;
    return 0;
  });
  ASSERT_TRUE(r.exited(0)) << r.status;
  EXPECT_NE(r.out.find("[WARN]  VELEC_00025: read(2) failed: 9 Bad file descriptor"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("VELEC_00026: recv(2) failed: 9 Bad file descriptor"), std::string::npos);
  EXPECT_NE(r.out.find("ODR_read() error. 9 Bad file descriptor"), std::string::npos);
}

// The length is passed explicitly, so a zero byte inside the data does not cut the text short.
std::string vsb_text(struct vsb *s) { return std::string(vsb_data(s), vsb_len(s)); }

TEST(OdrReadFile, ReadsWholeFileOrItsFirstBytes) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  std::string content;
  // The period of 26 does not divide 8192 (26 * 315 = 8190), so a block of that size that was
  // repeated or skipped would shift the letters and be noticed.
  for (int i = 0; i < 20000; i++) content += static_cast<char>('a' + i % 26);
  content[100] = '\0';  // binary content survives
  const std::string path = tmp.path("data");
  write_text(path, content);

  struct max_case {
    ssize_t max;
    size_t want;
  };
  // A negative maximum means the whole file, 0 gives an empty but valid buffer, and a maximum
  // beyond the size, 30000 here, gives the 20000 bytes there are.
  for (const max_case &c : {max_case{-1, 20000}, max_case{0, 0}, max_case{10, 10},
                            max_case{8192, 8192}, max_case{8193, 8193}, max_case{30000, 20000}}) {
    vsb_ptr s(ODR_readFile(path.c_str(), c.max));
    ASSERT_TRUE(s) << c.max;
    EXPECT_TRUE(vsb_done(s.get()));
    EXPECT_EQ(vsb_text(s.get()), content.substr(0, c.want)) << c.max;
  }
}

// A small file of our own is read whole or refused, never cut or followed.
TEST(OdrReadSmallFile, WholeOrRefusedWithTheReason) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string content(9000, 'x');  // more than one read's piece
  write_text(tmp.path("data"), content);
  ASSERT_EQ(symlink(tmp.path("data").c_str(), tmp.path("link").c_str()), 0);
  struct read_case {
    const char *name;
    size_t max;
    int want_errno;  // 0: read whole
  };
  // The limit is inclusive: 9000 bytes pass with a maximum of 9000 and fail with 8999. The link is
  // refused even though its target would be within the limit.
  const read_case cases[] = {
      {"data", 9000, 0},       {"data", 100000, 0},      {"data", 8999, EFBIG},
      {"link", 100000, ELOOP}, {"missing", 100, ENOENT},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max));
    // Old text in the output string shows that a successful read replaces it and does not append.
    // After a failure the string is not checked.
    std::string out = "left over";
    errno = 0;
    int rc = odr_read_small_file(tmp.path(c.name), c.max, &out);
    if (c.want_errno == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out, content);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.want_errno);
    }
  }
}

// All three failures look alike to the caller, a null result, and none needs a log handle.
TEST(OdrReadFile, MissingNullOrUnreadableGivesNull) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(ODR_readFile(nullptr, -1), nullptr);
  EXPECT_EQ(ODR_readFile(tmp.path("missing").c_str(), -1), nullptr);
  // A directory opens but cannot be read: no partial result.
  EXPECT_EQ(ODR_readFile(tmp.path().c_str(), -1), nullptr);
}

TEST(OdrRunCommand, CollectsStandardOutputWhateverTheExitStatus) {
  struct run_case {
    const char *cmd;
    std::string want;
  };
  // The commands rely on shell syntax, namely quotes, a semicolon and a redirection. An exit
  // status of 3 does not discard the output, and a command that writes only to stderr gives an
  // empty buffer, not null.
  for (const run_case &c : {run_case{"printf 'a\\nb'", "a\nb"}, run_case{"echo x; exit 3", "x\n"},
                            run_case{"echo to-stderr >&2", ""}}) {
    vsb_ptr s(ODR_runCommand(nullptr, c.cmd));
    ASSERT_TRUE(s) << c.cmd;
    EXPECT_TRUE(vsb_done(s.get()));
    EXPECT_EQ(vsb_text(s.get()), c.want) << c.cmd;
  }
}

// The output is 108894 bytes, more than a Linux pipe holds by default (65536), so it has to be
// read while the command is still running.
TEST(OdrRunCommand, LongOutputIsCollectedWhole) {
  vsb_ptr s(ODR_runCommand(nullptr, "seq 1 20000"));
  ASSERT_TRUE(s);
  std::string text = vsb_text(s.get());
  EXPECT_EQ(text.rfind("1\n2\n3\n", 0), 0u);
  // The last two lines are 6 bytes each with their newlines, hence 12.
  EXPECT_EQ(text.substr(text.size() - 12), "19999\n20000\n");
}

TEST(OdrNonblocking, SetsTheFlagOrLogsTheFailure) {
  pipe_pair p;
  ASSERT_EQ(ODR_nonblocking(nullptr, p.rd()), 0);
  EXPECT_NE(fcntl(p.rd(), F_GETFL) & O_NONBLOCK, 0);
  char c;
  // The pipe is empty and its write end still open, so a blocking read would hang here; EAGAIN
  // shows that the flag works.
  EXPECT_EQ(read(p.rd(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // With a null log handle the failure is reported by the return value alone. The child repeats it
  // with a handle to catch the message.
  EXPECT_EQ(ODR_nonblocking(nullptr, -1), -1);
  child_result r = run_child([] {
    struct vtc_handle *vl = vtc_logopen("test", nullptr);
    return ODR_nonblocking(vl, -1) == -1 ? 0 : 10;
  });
  ASSERT_TRUE(r.exited(0));
  EXPECT_NE(r.out.find("[ERROR] ODR_nonblocking(-1) error: 9 Bad file descriptor"),
            std::string::npos)
      << r.out;
}

TEST(OdrShutdown, MapsHowToTheSocketDirection) {
  struct how_case {
    int how;
    bool peer_sees_eof;
    bool own_read_ends;
  };
  for (const how_case &c :
       {how_case{0, false, true}, how_case{1, true, false}, how_case{2, true, true}}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    odr_fd own(sv[0]), peer(sv[1]);
    ASSERT_EQ(ODR_shutdown(own.get(), c.how), 0);
    char b;
    // recv gives 0 at end of stream and -1 when the stream is open but has no data, so comparing
    // with 0 separates the two. MSG_DONTWAIT keeps the open direction from blocking.
    EXPECT_EQ(recv(peer.get(), &b, 1, MSG_DONTWAIT) == 0, c.peer_sees_eof) << c.how;
    EXPECT_EQ(recv(own.get(), &b, 1, MSG_DONTWAIT) == 0, c.own_read_ends) << c.how;
  }
}

// googletest runs suites whose names end in DeathTest before the others. The valid values are 0, 1
// and 2, and anything else aborts instead of returning an error.
TEST(OdrShutdownDeathTest, OtherHowIsAProgrammingError) {
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        ODR_shutdown(0, 3);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// ---- strings and memory ----

TEST(OdrStrings, SplitKeepsOnlyNonEmptyWordsUpToTheMaximum) {
  struct split_case {
    const char *text;
    const char *delim;
    int max;
    std::vector<std::string> want;
  };
  const split_case cases[] = {
      {"  a b  c ", " ", 8, {"a", "b", "c"}},
      {"a b c d", " ", 2, {"a", "b"}},
      {"x,;y;,z", ",;", 8, {"x", "y", "z"}},
      {"", " ", 8, {}},
      {"   ", " ", 8, {}},
      {"word", " ", 8, {"word"}},
      {"a b", " ", 0, {}},
  };
  for (const split_case &c : cases) {
    // The function takes a writable char pointer, so it gets a copy and not the string literal.
    std::string copy = c.text;
    // There is room for 8 pointers, so no case may ask for a larger maximum. With 2 the words "c"
    // and "d" are dropped, and with 0 nothing is stored.
    char *words[8] = {};
    int n = ODR_split(words, c.max, copy.data(), c.delim);
    std::vector<std::string> got(words, words + n);
    EXPECT_EQ(got, c.want) << '"' << c.text << '"';
  }
}

// Unlike ODR_split, this keeps the empty token between two adjacent commas. The cursor becomes
// null with the last token, and a call with a null cursor returns null again, which ends a loop.
TEST(OdrStrings, StrsepReturnsEmptyTokensAndEndsWithNull) {
  char text[] = "a,,b";
  char *cursor = text;
  EXPECT_STREQ(ODR_strsep(&cursor, ","), "a");
  EXPECT_STREQ(ODR_strsep(&cursor, ","), "");
  EXPECT_STREQ(ODR_strsep(&cursor, ","), "b");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(ODR_strsep(&cursor, ","), nullptr);
}

// The whole match must lie within len: "wor" covers bytes 6 to 8, so length 9 finds it and 8 does
// not. An empty word matches at offset 0 even for length 0, and the text's own zero ends the
// search when len is larger.
TEST(OdrStrings, StrnstrSearchesOnlyTheFirstBytes) {
  struct find_case {
    const char *text;
    const char *word;
    size_t len;
    int want;  // offset, or -1 for not found
  };
  const find_case cases[] = {
      {"hello world", "wor", 11, 6}, {"hello world", "wor", 9, 6},
      {"hello world", "wor", 8, -1}, {"abc", "", 0, 0},
      {"abc", "abcd", 10, -1},       {"abc", "c", 100, 2},
      {"aab", "ab", 3, 1},
  };
  for (const find_case &c : cases) {
    const char *got = ODR_strnstr(c.text, c.word, c.len);
    EXPECT_EQ(got == nullptr ? -1 : static_cast<int>(got - c.text), c.want)
        << c.text << " / " << c.word << " / " << c.len;
  }
}

TEST(OdrStrings, StripCutsBlanksOnBothSides) {
  struct strip_case {
    const char *text;
    const char *want;
  };
  for (const strip_case &c : {strip_case{"  a b \t\r\n", "a b"}, strip_case{"", ""},
                              strip_case{" \t ", ""}, strip_case{"x", "x"}}) {
    std::string copy = c.text;
    // The stripped text is read through the returned pointer, not from the start of copy. A text
    // of blanks alone gives an empty string.
    EXPECT_STREQ(ODR_strip(copy.data()), c.want) << '"' << c.text << '"';
  }
}

// Exact multiples, 0 among them, stay as they are; other values go up to the next one, so 4097
// with step 4096 gives 8192.
TEST(OdrStrings, RoundupToMultipleOfStep) {
  struct round_case {
    uint64_t value, step, want;
  };
  for (const round_case &c :
       {round_case{0, 4, 0}, round_case{1, 4, 4}, round_case{4, 4, 4}, round_case{5, 4, 8},
        round_case{4097, 4096, 8192}, round_case{7, 1, 7}}) {
    EXPECT_EQ(ODR_roundup(c.value, c.step), c.want) << c.value << "/" << c.step;
  }
}

TEST(OdrStrings, BcopyTakesTheSourceFirstAndMayOverlap) {
  char buf[] = "abcdef";
  // The ranges overlap with the destination ahead of the source. A simple forward byte copy would
  // overwrite "cd" before reading it and give "ababab" instead of "ababcd".
  ODR_bcopy(buf, buf + 2, 4);
  EXPECT_STREQ(buf, "ababcd");
  ODR_bzero(buf, 3);
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0\0bcd", 6));
}

// The answer is the return value alone. The out value goes from 7 to 0 whether or not the process
// is root.
TEST(OdrProcess, RunAsAdminClearsTheOutValue) {
  int out = 7;
  EXPECT_EQ(ODR_isRunAsAdmin(&out), geteuid() == 0 ? 1 : 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ODR_getpagesize(), 4096);
}

// The result is the number of bytes written, 4 for "n=42". The zeroed buffer supplies the
// terminator that the pipe does not carry.
TEST(OdrProcess, FwriteFormatsToADescriptor) {
  pipe_pair p;
  EXPECT_EQ(ODR_fwrite(p.wr(), "%s=%d", "n", 42), 4);
  p.close_write();
  char buf[8] = {};
  EXPECT_EQ(read(p.rd(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "n=42");
}

// ---- addresses ----

TEST(OdrNet, PrefixLengthToNetmaskAndBack) {
  struct mask_case {
    int prefix;
    const char *mask;
  };
  for (const mask_case &c :
       {mask_case{0, "0.0.0.0"}, mask_case{1, "128.0.0.0"}, mask_case{8, "255.0.0.0"},
        mask_case{16, "255.255.0.0"}, mask_case{24, "255.255.255.0"},
        mask_case{31, "255.255.255.254"}, mask_case{32, "255.255.255.255"}}) {
    const char *got = ODR_cidr2subnet(c.prefix);
    ASSERT_NE(got, nullptr) << c.prefix;
    EXPECT_STREQ(got, c.mask);
    EXPECT_EQ(ODR_subnet2cidr(c.mask), c.prefix) << c.mask;
  }
}

TEST(OdrNet, BadPrefixOrMaskIsRefused) {
  EXPECT_EQ(ODR_cidr2subnet(-1), nullptr);
  EXPECT_EQ(ODR_cidr2subnet(33), nullptr);
  EXPECT_EQ(ODR_subnet2cidr("not a mask"), -1);
  EXPECT_EQ(ODR_subnet2cidr("255.255.255.256"), -1);
  EXPECT_EQ(ODR_subnet2cidr(nullptr), -1);
}

// Groups of one or two hex digits in either case are accepted, but a third digit or a missing
// sixth group is refused. The bytes are compared only on success.
TEST(OdrNet, ParseEtherAddress) {
  struct ether_case {
    const char *text;
    int want;
    uint8_t bytes[6];
  };
  const ether_case cases[] = {
      {"00:1a:2B:3c:4d:5e", 0, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"ff:ff:ff:ff:ff:ff", 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"0:1:2:3:4:5", 0, {0, 1, 2, 3, 4, 5}},
      {"00:1a:2b:3c:4d", -1, {}},
      {"100:1a:2b:3c:4d:5e", -1, {}},
      {"zz:1a:2b:3c:4d:5e", -1, {}},
      {"", -1, {}},
  };
  for (const ether_case &c : cases) {
    uint8_t out[6] = {};
    EXPECT_EQ(ODR_parse_etheraddr(c.text, out), c.want) << c.text;
    if (c.want == 0) {
      EXPECT_EQ(memcmp(out, c.bytes, 6), 0) << c.text;
    }
  }
}

// ---- diagnostics ----

TEST(OdrDiag, ShowLastErrorWritesTheReportToStderr) {
  child_result r = run_child([] {
    ODR_showLastErrorNum_debug("open", ENOENT, "x.cc", 7);
    // The second report takes its error from errno, so nothing may come between this line and the
    // call. The first is given the number directly.
    errno = EACCES;
    ODR_showLastError_debug("bind", "y.cc", 9);
    // This call must print nothing: the expected stderr has just two reports and stdout is empty.
    // The numbers are in hex, so EACCES, 13 on Linux, appears as 0xd.
    ODR_showWSALastError();
    return 0;
  });
  ASSERT_TRUE(r.exited(0));
  EXPECT_EQ(r.err,
            "Function: x.cc:7\r\nopen failed with error 0x2: No such file or directory\n"
            "Function: y.cc:9\r\nbind failed with error 0xd: Permission denied\n");
  EXPECT_EQ(r.out, "");
}

// ---- time wrappers ----

TEST(OdrTime, ClockSelectorHighestBitWins) {
  struct clock_case {
    int which;
    bool realtime;
  };
  for (const clock_case &c : {clock_case{1, false}, clock_case{2, true}, clock_case{3, true},
                              clock_case{4, false}, clock_case{6, false}, clock_case{7, false}}) {
    time_t sec = 0;
    // Starting at -1 makes the range check below fail if the call never stores the nanoseconds.
    long nsec = -1;
    ASSERT_EQ(ODR_clock_gettime(c.which, &sec, &nsec), 0);
    struct timespec ref;
    clock_gettime(c.realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC, &ref);
    // The reference is read a moment later, so a small gap is allowed. The two clocks normally
    // differ by far more than 2 seconds, so the wrong one would still be caught.
    EXPECT_LE(std::abs(static_cast<long>(ref.tv_sec - sec)), 2) << c.which;
    EXPECT_GE(nsec, 0);
    EXPECT_LT(nsec, 1000000000L);
  }
}

TEST(OdrTimeDeathTest, NoClockSelectedOrTimeZoneGivenIsAProgrammingError) {
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        ODR_clock_gettime(0, nullptr, nullptr);
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        struct timezone tz;
        ODR_gettimeofday(nullptr, nullptr, &tz);
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(OdrTime, GettimeofdayFillsBothParts) {
  time_t sec = 0;
  long usec = -1;
  ASSERT_EQ(ODR_gettimeofday(&sec, &usec, nullptr), 0);
  EXPECT_LE(std::abs(static_cast<long>(time(nullptr) - sec)), 2);
  EXPECT_GE(usec, 0);
  EXPECT_LT(usec, 1000000L);
}

TEST(OdrTime, TimeFormatIsUtcAndEmptyWhenTooLong) {
  char buf[30];
  EXPECT_EQ(ODR_TimeFormat(buf, "%a, %d %b %Y %T GMT", 1700000000.75), 29u);
  EXPECT_STREQ(buf, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ODR_TimeFormat(buf, "%Y-%m-%d %H:%M:%S and some more text", 0), 0u);
  EXPECT_STREQ(buf, "");
}

// ---- whole-file locks ----

// Opens path in a child process with flags; returns 0 on success or the errno.
int flopen_in_child(const std::string &path, int flags) {
  // A process's own record locks never refuse it, so the attempt has to come from another one. Its
  // errno travels as the exit code, and its lock ends when the child does. A child killed by a
  // signal gives -1, which matches no expected value.
  child_result r = run_child([&] {
    int fd = ODR_flopen(path.c_str(), flags, 0644);
    return fd >= 0 ? 0 : errno;
  });
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST(OdrFlopen, SecondProcessIsRefusedWhileTheLockIsHeld) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("lock");
  // O_NONBLOCK turns a held lock into an immediate EAGAIN; without it the open waits. A read-write
  // open takes an exclusive lock, so even the read-only attempt below is refused.
  odr_fd fd(ODR_flopen(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0644));
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(flopen_in_child(path, O_RDWR | O_NONBLOCK), EAGAIN);
  EXPECT_EQ(flopen_in_child(path, O_RDONLY | O_NONBLOCK), EAGAIN);
  fd.reset();
  EXPECT_EQ(flopen_in_child(path, O_RDWR | O_NONBLOCK), 0);
}

// The access mode picks the kind of lock: read-only opens share it, while a write-only open needs
// it alone and is refused by a single reader.
TEST(OdrFlopen, ReadLocksAreShared) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("lock");
  write_text(path, "x");
  odr_fd fd(ODR_flopen(path.c_str(), O_RDONLY | O_NONBLOCK, 0));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(flopen_in_child(path, O_RDONLY | O_NONBLOCK), 0);
  EXPECT_EQ(flopen_in_child(path, O_WRONLY | O_NONBLOCK), EAGAIN);
}

TEST(OdrFlopen, TruncatesOnlyOnceTheLockIsHeld) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("lock");
  write_text(path, "keep");
  odr_fd fd(ODR_flopen(path.c_str(), O_RDWR | O_NONBLOCK, 0));
  ASSERT_TRUE(fd.valid());
  // The refused open also asks for truncation, which must not have happened by then. This comes
  // before read_text because closing another descriptor of the same file drops the process's
  // record locks on it.
  EXPECT_EQ(flopen_in_child(path, O_WRONLY | O_TRUNC | O_NONBLOCK), EAGAIN);
  EXPECT_EQ(read_text(path), "keep");
  // The lock is released first because the argument of the next reset is evaluated before the old
  // descriptor is closed, and that late close would drop the new record lock as well.
  fd.reset();
  fd.reset(ODR_flopen(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK, 0));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(read_text(path), "");
}

TEST(OdrFlopen, MissingFileWithoutCreateFails) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(ODR_flopen(tmp.path("missing").c_str(), O_RDWR, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Whether a process is blocked waiting for a record lock, from /proc/locks.
bool waits_for_lock(pid_t pid) {
  std::istringstream lines(read_text("/proc/locks"));
  std::string line;
  // The spaces around the number stop process 12 from matching a line about 123. A waiter's line
  // in /proc/locks is marked with "->", while a holder's line is not.
  const std::string pid_text = " " + std::to_string(pid) + " ";
  while (std::getline(lines, line)) {
    if (line.find("->") != std::string::npos && line.find(pid_text) != std::string::npos)
      return true;
  }
  return false;
}

// A waiter that gets the lock after the holder replaced the file must not
// keep a lock on the old, unlinked file: it opens the new one.
TEST(OdrFlopen, WaiterFollowsAFileReplacedWhileItWaited) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks";
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("lock");
  odr_fd held(ODR_flopen(path.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(held.valid());
  struct stat old_sb;
  ASSERT_EQ(fstat(held.get(), &old_sb), 0);

  // Buffered output is written out before the fork so that the child does not start with a copy of
  // it.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // If the lock never comes, the alarm kills the child, so the waitpid below cannot hang.
    alarm(20);
    int fd = ODR_flopen(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) _exit(10);
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) != 0 || stat(path.c_str(), &by_name) != 0) _exit(11);
    // Code 12 means that the waiter kept the replaced file, and 13 that its file is not the one
    // now under the name. The inode numbers must differ, because the new file is made while the
    // old one is still open.
    if (by_fd.st_ino == old_sb.st_ino) _exit(12);
    _exit(by_fd.st_ino == by_name.st_ino ? 0 : 13);
  }
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; i++) {  // up to 5 s
    waiting = waits_for_lock(pid);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT lets the test go on after a failure, so that the lock is still released and the child
  // collected.
  EXPECT_TRUE(waiting);
  const std::string fresh = tmp.path("fresh");
  write_text(fresh, "");
  // The rename must come before the release. The other way round, the waiter could get the lock
  // while the old file still had the name, and the case would not be tested.
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  held.reset();
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- shared file mappings ----

TEST(OdrMapping, CreateMapWriteFlushAndReopen) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("map");
  write_text(path, "stale content of an older mapping file");
  const size_t size = 100000;  // more than one zero-fill write
  ODR_HANDLE h = ODR_CreateFileMapping(path.c_str(), size);
  ASSERT_NE(h, nullptr);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(static_cast<size_t>(sb.st_size), size);
  // The umask can be read only by setting it, so it is put back at once. Unlike the working
  // directory, a mapping file's mode follows it: a mask of 027 gives 0640.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(sb.st_mode & 0777, 0644u & ~mask);

  char *view = static_cast<char *>(ODR_MapViewOfFile(h, size));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, size), std::string(size, '\0'));
  memcpy(view + size - 5, "hello", 5);
  // The two calls report success differently: flushing returns 1 and unmapping returns 0.
  EXPECT_EQ(ODR_FlushViewOfFile(view, size), 1);
  EXPECT_EQ(ODR_UnmapViewOfFile(view, size), 0);
  ODR_CloseHandle(h);
  EXPECT_EQ(read_text(path).substr(size - 5), "hello");

  // Opening takes no size and must keep the contents, whereas creating replaced the old text with
  // zeros. The caller has to know the size when it maps the view.
  ODR_HANDLE again = ODR_OpenFileMapping(path.c_str());
  ASSERT_NE(again, nullptr);
  char *view2 = static_cast<char *>(ODR_MapViewOfFile(again, size));
  ASSERT_NE(view2, nullptr);
  EXPECT_EQ(std::string(view2 + size - 5, 5), "hello");
  EXPECT_EQ(ODR_UnmapViewOfFile(view2, size), 0);
  ODR_CloseHandle(again);
}

// A size of 0 is not an error: the handle is valid and the file is left empty. Closing a null
// handle is allowed and does nothing visible.
TEST(OdrMapping, ZeroSizeGivesAnEmptyFile) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("map");
  ODR_HANDLE h = ODR_CreateFileMapping(path.c_str(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_text(path), "");
  ODR_CloseHandle(h);
  ODR_CloseHandle(nullptr);
}

TEST(OdrMapping, OneProcessAtATimeHoldsTheFile) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("map");
  ODR_HANDLE h = ODR_CreateFileMapping(path.c_str(), 4096);
  ASSERT_NE(h, nullptr);
  child_result busy =
      run_child([&] { return ODR_OpenFileMapping(path.c_str()) == nullptr ? 0 : 1; });
  EXPECT_TRUE(busy.exited(0));
  // Closing the view releases the lock although the handle stays.
  ODR_CloseViewOfFile(h);
  child_result free_now =
      run_child([&] { return ODR_OpenFileMapping(path.c_str()) != nullptr ? 0 : 1; });
  EXPECT_TRUE(free_now.exited(0));
  // The handle still has to be closed after its view was, and the two calls must work in this
  // order.
  ODR_CloseHandle(h);
  EXPECT_EQ(ODR_OpenFileMapping(tmp.path("missing").c_str()), nullptr);
}

// Closing the view closes the descriptor behind it, so the later mmap fails and gives null. The
// handle itself remains valid for ODR_CloseHandle, which must add nothing to stderr, since the
// text is compared exactly.
TEST(OdrMapping, MappingAClosedViewReportsTheError) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("map");
  child_result r = run_child([&] {
    ODR_HANDLE h = ODR_CreateFileMapping(path.c_str(), 4096);
    ODR_CloseViewOfFile(h);
    void *view = ODR_MapViewOfFile(h, 4096);
    ODR_CloseHandle(h);
    return view == nullptr ? 0 : 1;
  });
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(r.err, "[ERROR] mmap(2) error: Bad file descriptor\n");
}

// A file that cannot be created ends the process with code 1, so callers get no null to check.
// Opening a missing file, by contrast, returns null.
TEST(OdrMapping, CreateInMissingDirectoryExits) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.path("no/such/map");
  child_result r = run_child([&] {
    ODR_CreateFileMapping(path.c_str(), 4096);
    return 0;
  });
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_EQ(r.err, "ODR_zerofile: Could not create " + path + ": No such file or directory\n");
}

TEST(OdrNet, UnixAddressTakesPathsThatFitWithTheirZero) {
  struct sockaddr_un sun;
  // On Linux the field has 108 bytes, so a path of 107 characters is the longest accepted, and 108
  // is refused instead of being cut.
  const size_t room = sizeof sun.sun_path;  // the zero included
  struct Case {
    std::string path;
    int result;
  };
  const Case cases[] = {
      {"velzark_srv.sock", 0},
      {std::string(room - 1, 'p'), 0},
      {std::string(room, 'p'), -1},
      {std::string(4096, 'p'), -1},
  };
  for (const Case &c : cases) {
    // The non-zero fill makes a missing terminator visible: strnlen would then run on past the
    // path's own length.
    memset(&sun, 0x55, sizeof sun);
    errno = 0;
    ASSERT_EQ(ODR_unix_address(c.path.c_str(), &sun), c.result) << c.path.size();
    if (c.result == 0) {
      EXPECT_EQ(sun.sun_family, AF_UNIX);
      EXPECT_EQ(strnlen(sun.sun_path, room), c.path.size());
      EXPECT_EQ(std::string(sun.sun_path), c.path);
    } else {
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
  }
}

}  // namespace
