/*
 * OS layer start-up: the once-only process set-up (working directory, core
 * limit, SIGPIPE, the library's own log handle), the install paths, output
 * redirection and the assertion reporter. ODR_libinit and
 * ODR_freopen_stdout_stderr run on the main thread before any other thread
 * exists; VAS_Fail may run on any thread.
 */
#include "odr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vtc_log.h"
#include "zark_build.h"

extern "C" {

struct vtc_handle *odr_vl = nullptr;

}  // extern "C"

namespace {

bool odr_initialised = false;

// A core file is the only trace an assertion leaves besides its one line,
// so lift the limit. An unprivileged process may not raise its hard limit;
// it then gets as much as the hard limit allows.
void lift_core_limit() {
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &unlimited) == 0) return;
  assert_(errno == EPERM);
  struct rlimit current;
  AZ(getrlimit(RLIMIT_CORE, &current));
  current.rlim_cur = current.rlim_max;
  AZ(setrlimit(RLIMIT_CORE, &current));
}

// Every program shares the directory, the desktop user's too, so a
// directory made here gets 0755 whatever the umask (under umask 077 mkdir
// alone would shut the user out). One that exists is left as it is.
constexpr mode_t k_workdir_mode = 0755;

void enter_working_directory(const char *dir) {
  if (mkdir(dir, k_workdir_mode) == 0) {
    (void)chmod(dir, k_workdir_mode);
  } else if (errno != EEXIST) {
    int err = errno;
    fprintf(stderr, "[FATAL] Cannot create working directory '%s': %d %s\n", dir, err,
            strerror(err));
    exit(1);
  }
  AZ(chdir(dir));
}

// Writes to a closed socket or pipe must come back as EPIPE instead of
// killing the process.
void ignore_sigpipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_RESTART;
  AZ(sigemptyset(&sa.sa_mask));
  AZ(sigaction(SIGPIPE, &sa, nullptr));
}

// The logs hold other people's addresses (peers, their destinations): the
// group that may read them besides the owner, or -1 for none.
std::atomic<long> odr_log_group{-1};

// Output files are the owner's (and the log readers' group's) alone,
// whatever the umask: the file is made (or its mode set) before stdio opens
// it, so it is never open to others, not even for a moment.
void reopen_unbuffered(FILE *stream, const char *path) {
  if (path == nullptr || path[0] == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)ODR_log_file_mode(fd);
    close(fd);
  }
  if (freopen(path, "w+", stream) != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

extern "C" {

void ODR_libinit(const char *dir) {
  if (odr_initialised) return;
  srand(static_cast<unsigned>(time(nullptr)));
  const char *workdir = (dir != nullptr && dir[0] != '\0') ? dir : ZARK_DIR_VAR;
  lift_core_limit();
  enter_working_directory(workdir);
  ignore_sigpipe();
  odr_vl = vtc_logopen("odr", nullptr);
  AN(odr_vl);
  odr_initialised = true;
}

const char *ODR_getDirBin(void) { return ZARK_DIR_BIN; }

void ODR_set_log_group(long gid) { odr_log_group.store(gid); }

int ODR_log_file_mode(int fd) {
  // Shut first, then the group, then open to it: never readable by a group
  // the file had before.
  if (fchmod(fd, 0600) != 0) return -1;
  long gid = odr_log_group.load();
  if (gid < 0) return 0;
  if (fchown(fd, (uid_t)-1, (gid_t)gid) != 0) return -1;
  return fchmod(fd, 0640);
}

void ODR_freopen_stdout_stderr(const char *out_path, const char *err_path) {
  reopen_unbuffered(stdout, out_path);
  reopen_unbuffered(stderr, err_path);
}

void VAS_Fail(const char *func, const char *file, int line, const char *cond, int kind) {
  printf("assert fail! %s %s:%d %s %d\n", func ? func : "(null)", file ? file : "(null)", line,
         cond ? cond : "(null)", kind);
  fflush(stdout);
  abort();
}

}  // extern "C"
