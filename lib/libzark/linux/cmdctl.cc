/*
 * Command controller: root commands (routes, interface addresses, the
 * daemon's start) run in one helper process that is forked at start-up, so
 * the caller never forks once it has threads and never waits for a command.
 *
 * Processes and threads:
 *  - calling process: ODR_Execute, from any thread, writes one record per
 *    command into the channel pipe; one reader thread (CMD_thread) turns
 *    everything the controller prints into "cmd" log lines at level 3.
 *  - controller process (CMD_RunChild): its main thread reads the channel and
 *    runs each line with /bin/sh -c, waiting for it when the line asks so;
 *    every command has a reader thread that copies the command's output to
 *    the controller's standard output, which is the caller's pipe.
 *
 * Channel record: a marker byte, "!" (wait for the command to end before the
 * next line) or ";" (do not wait), then the command text and a newline.
 */
#include "cmdctl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "vas.h"
#include "vtc_log.h"

namespace {

/* Bytes the controller reads into its line buffer at most; a record (marker,
 * text and newline) must fit in it whole. */
constexpr size_t kLineSpace = 8191;
/* Bytes an output reader copies per chunk. */
constexpr size_t kChunkSpace = 8191;
constexpr int kPollMs = 1000;

struct cmdctl *the_cmdctl; /* this process's controller, set by ODR_cmdctl */

/* Closes whatever descriptors a command record still holds and frees it. */
struct RecordCloser {
  void operator()(struct cmdctl *v) const {
    for (int &fd : v->fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    delete v;
  }
};
using RecordPtr = std::unique_ptr<struct cmdctl, RecordCloser>;

struct cmdctl *new_record() {
  struct cmdctl *v = new (std::nothrow) cmdctl{};
  if (v != nullptr)
    for (int &fd : v->fds) fd = -1;
  return v;
}

pid_t wait_for(pid_t pid, int *status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

/* Waits up to a second for input. 1: readable (possibly also hung up, so
 * what is still buffered gets read first); 0: nothing yet; -1: hung up or
 * failed with nothing left to read. */
int wait_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, kPollMs);
  if (r == 0) return 0;
  if (r < 0) return errno == EINTR ? 0 : -1;
  return (p.revents & POLLIN) ? 1 : -1;
}

void close_from(int lowfd) {
  if (close_range(static_cast<unsigned>(lowfd), ~0U, 0) == 0) return;
  long maxfd = sysconf(_SC_OPEN_MAX);
  for (long fd = lowfd; fd < maxfd; fd++) close(static_cast<int>(fd));
}

/* In the command's process, right after fork: only plain system calls until
 * the shell replaces the process. */
[[noreturn]] void exec_command(struct cmdctl *v, const char *cmd, const std::string &notice) {
  if (dup2(v->fds[0], 0) != 0 || dup2(v->fds[3], 1) != 1 || dup2(1, 2) != 2) _exit(127);
  for (int i = 0; i < 4; i++) close(v->fds[i]);
  close_from(3);
  /* The controller ignores the termination signals (see CMD_RunChild) and
   * may have inherited a mask that blocks them; the commands it runs must
   * inherit neither. */
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) {
    int e = errno;
    char msg[128];
    int n = snprintf(msg, sizeof msg, "[ERROR] prctl(2) failed: %d %s.\n", e, strerror(e));
    if (n > 0) (void)!write(1, msg, static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1);
  }
  (void)!write(1, notice.data(), notice.size());
  execl("/bin/sh", "/bin/sh", "-c", cmd, static_cast<char *>(nullptr));
  const int e = errno;
  char msg[128];
  int n = snprintf(msg, sizeof msg, "VELEC_00321: execl(/bin/sh) failed: %d %s.\n", e, strerror(e));
  if (n > 0) (void)!write(1, msg, static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1);
  _exit(127);
}

/* "R %d Status: %04x", with the reason appended when the command failed. */
std::string status_line(int pid, int status) {
  char buf[128];
  int sig = status & 0x7f;
  int code = (status >> 8) & 0xff;
  int n = snprintf(buf, sizeof buf, "R %d Status: %04x", pid, status);
  if (sig != 0 || code != 0)
    snprintf(buf + n, sizeof buf - n, " Bad exit code: %04x sig %x exit %x", status, sig, code);
  return std::string(buf) + "\n";
}

/* In the controller process while it sets up its descriptors: without them
 * it can run nothing, so it ends (the caller's reader sees its output end). */
void dup_or_exit(struct vtc_handle *vl, int from, int to) {
  if (dup2(from, to) == to) return;
  const int e = errno;
  vtc_log(vl, 0, "VELEC_00320: The command controller could not be started: dup2(2) failed: %d %s",
          e, strerror(e));
  _exit(1);
}

/* Starts a command's output reader; without a thread to spare, the caller
 * copies the output itself (the command then runs as if waited for). A
 * reaping reader is detached: nobody joins it. True when the caller must
 * join v->tp. */
bool start_reader(struct cmdctl *v) {
  const bool reap = v->reap != 0; /* a reaping reader may free v at once */
  pthread_t tp;
  if (pthread_create(&tp, nullptr, CMD_thread, v) != 0) {
    CMD_thread(v);
    return false;
  }
  if (reap) {
    (void)pthread_detach(tp);
    return false;
  }
  v->tp = tp;
  return true;
}

/* Runs one line of the channel: marker, then the command text. A command
 * that cannot be started (no descriptors, processes or memory left) is
 * reported and skipped; the controller goes on with the next line. */
void run_line(struct vtc_handle *vl, const char *line) {
  if (line[0] == '\0') return;
  struct cmdctl *v = new_record();
  if (v == nullptr) {
    vtc_log(vl, 0, "VELEC_00319: Command not run: out of memory: %s", line + 1);
    return;
  }
  RecordPtr owner(v);
  if (pipe(&v->fds[0]) != 0 || pipe(&v->fds[2]) != 0) {
    const int e = errno;
    vtc_log(vl, 0, "VELEC_00319: Command not run: pipe(2) failed: %d %s: %s", e, strerror(e),
            line + 1);
    return;
  }
  v->prefix = "";
  v->log = 0;
  v->wait = line[0] == '!' ? 1 : 0;
  const char *cmd = line + 1;
  /* Built before fork: the command's process only writes it. */
  const std::string notice =
      std::string("Executing ") + cmd + " (wait " + std::to_string(v->wait) + ")\n";

  v->pid = fork();
  if (v->pid < 0) {
    const int e = errno;
    v->pid = 0;
    vtc_log(vl, 0, "VELEC_00319: Command not run: fork(2) failed: %d %s: %s", e, strerror(e), cmd);
    return;
  }
  if (v->pid == 0) exec_command(v, cmd, notice);

  AZ(close(v->fds[0]));
  AZ(close(v->fds[3]));
  v->fds[0] = v->fds[2]; /* the reader's descriptor: the command's output */
  v->fds[2] = -1;
  v->fds[3] = -1;

  if (!v->wait) {
    /* Runs alongside the next lines; its reader reaps it and frees the
     * record when the output ends, so no zombie or descriptor is left. */
    v->reap = 1;
    (void)start_reader(owner.release());
    return;
  }

  const bool joinable = start_reader(v);
  int status = 0;
  if (wait_for(v->pid, &status) == v->pid) {
    const std::string text = status_line(v->pid, status);
    printf("%s%s", v->prefix, text.c_str());
  }
  v->pid = 0;
  /* The record goes only after its reader has copied the output to the end. */
  if (joinable) AZ(pthread_join(v->tp, nullptr));
}

}  // namespace

extern "C" {

void CMD_nonblocking(int fd) {
  int on = 1;
  int j = ioctl(fd, FIONBIO, &on);
  assert_(j == 0);
}

void *CMD_thread(void *priv) {
  struct cmdctl *v = static_cast<struct cmdctl *>(priv);
  AN(v);
  CMD_nonblocking(v->fds[0]);
  char buf[kChunkSpace + 1];
  for (;;) {
    int r = wait_readable(v->fds[0]);
    if (r == 0) continue;
    if (r < 0) break;
    ssize_t n = read(v->fds[0], buf, kChunkSpace);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf[n] = '\0';
    if (v->log)
      vtc_log(v->vl, 3, "%s%s", v->prefix, buf);
    else
      printf("%s%s", v->prefix, buf);
  }
  if (v->reap) {
    wait_for(v->pid, nullptr);
    RecordCloser()(v);
  }
  return nullptr;
}

void CMD_RunChild(struct cmdctl *cmdctl) {
  AN(cmdctl);
  if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0)
    vtc_log(cmdctl->vl, 0, "prctl(2) failed: %d %s.", errno, strerror(errno));
  /* A service manager stops the caller by signalling its whole group. The
   * controller still has to run what the caller queues while it shuts down
   * (routes to remove): it ends when its channel closes, which the caller's
   * exit or death does in any case. */
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);

  dup_or_exit(cmdctl->vl, cmdctl->fds[0], 0);
  dup_or_exit(cmdctl->vl, cmdctl->fds[3], 1);
  dup_or_exit(cmdctl->vl, 1, 2);
  AZ(close(cmdctl->fds[0]));
  AZ(close(cmdctl->fds[1]));
  AZ(close(cmdctl->fds[2]));
  AZ(close(cmdctl->fds[3]));
  /* After the closes, so that descriptor 3 is free to take the channel. */
  dup_or_exit(cmdctl->vl, cmdctl->fds[4], 3);
  /* The caller's write end came along with the fork; holding it would hide
   * the hang-up when the caller goes away. */
  if (cmdctl->fds[5] >= 0 && cmdctl->fds[5] != 3) close(cmdctl->fds[5]);
  cmdctl->fds[5] = -1;

  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  const int channel = cmdctl->fds[4];
  CMD_nonblocking(channel);

  char buf[kLineSpace + 1];
  size_t carry = 0;        /* bytes of an incomplete line at the buffer's start */
  bool discarding = false; /* inside a line too long to run */
  for (;;) {
    int r = wait_readable(channel);
    if (r == 0) continue;
    if (r < 0) break;
    ssize_t n = read(channel, buf + carry, kLineSpace - carry);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    size_t len = carry + static_cast<size_t>(n);
    buf[len] = '\0';
    size_t start = 0;
    for (;;) {
      char *nl = static_cast<char *>(memchr(buf + start, '\n', len - start));
      if (nl == nullptr) break;
      *nl = '\0';
      if (discarding)
        discarding = false; /* the end of the long line */
      else
        run_line(cmdctl->vl, buf + start);
      start = static_cast<size_t>(nl - buf) + 1;
    }
    carry = len - start;
    memmove(buf, buf + start, carry);
    if (carry == kLineSpace) {
      /* No room left to read the rest: drop this line up to its newline
       * rather than stop taking commands. */
      if (!discarding)
        vtc_log(cmdctl->vl, 0, "VELEC_00192: Command line longer than %zu bytes discarded.",
                kLineSpace - 1);
      discarding = true;
      carry = 0;
    }
  }
  vtc_log(cmdctl->vl, 0, "Command controller exited.\n");
  _exit(1);
}

int ODR_cmdctl(void) {
  AZ(the_cmdctl); /* one controller per process */
  struct vtc_handle *vl = vtc_logopen("cmd", nullptr);
  AN(vl);
  const auto fail = [vl](const char *what, int e) {
    vtc_log(vl, 0, "VELEC_00320: The command controller could not be started: %s failed: %d %s",
            what, e, strerror(e));
    vtc_logclose(vl);
    return -1;
  };
  RecordPtr owner(new_record());
  if (!owner) return fail("new", ENOMEM);
  struct cmdctl *cmdctl = owner.get();
  cmdctl->prefix = "Child said: ";
  cmdctl->vl = vl;
  cmdctl->log = 1;
  if (pipe(&cmdctl->fds[0]) != 0 || pipe(&cmdctl->fds[2]) != 0 || pipe(&cmdctl->fds[4]) != 0)
    return fail("pipe(2)", errno);
  fflush(nullptr); /* nothing buffered may be written twice */
  cmdctl->pid = fork();
  if (cmdctl->pid < 0) return fail("fork(2)", errno);
  if (cmdctl->pid == 0) CMD_RunChild(cmdctl);

  AZ(close(cmdctl->fds[0]));
  AZ(close(cmdctl->fds[3]));
  AZ(close(cmdctl->fds[4]));
  cmdctl->fds[0] = cmdctl->fds[2]; /* the reader's descriptor: controller output */
  cmdctl->fds[2] = -1;
  cmdctl->fds[3] = -1;
  cmdctl->fds[4] = -1;
  const int e = pthread_create(&cmdctl->tp, nullptr, CMD_thread, cmdctl);
  if (e != 0) {
    /* Without a reader the controller's output would fill its pipe. */
    kill(cmdctl->pid, SIGKILL);
    wait_for(cmdctl->pid, nullptr);
    return fail("pthread_create(3)", e);
  }
  the_cmdctl = owner.release(); /* lives as long as the process */
  return 0;
}

int ODR_cmdctl_finish(int timeout_ms) {
  struct cmdctl *cmdctl = the_cmdctl;
  if (cmdctl == nullptr || cmdctl->pid == 0) return 0; /* none, or finished already */
  if (cmdctl->fds[5] >= 0) {
    /* The controller runs what is left in the channel, then reads its end. */
    AZ(close(cmdctl->fds[5]));
    cmdctl->fds[5] = -1;
  }
  constexpr int kStepMs = 10;
  for (int waited = 0; waited <= timeout_ms; waited += kStepMs) {
    int status;
    pid_t r = waitpid(cmdctl->pid, &status, WNOHANG);
    if (r == cmdctl->pid || (r < 0 && errno != EINTR)) {
      cmdctl->pid = 0;
      /* The reader ends with the controller's output. */
      if (!cmdctl->reader_detached) AZ(pthread_join(cmdctl->tp, nullptr));
      return 0;
    }
    usleep(kStepMs * 1000);
  }
  vtc_log(cmdctl->vl, 1, "VELEC_00318: The command controller did not finish within %d ms.",
          timeout_ms);
  /* The process may end before the controller does: a reader still joinable
   * then would be a thread left behind. It ends by itself with the output. */
  if (!cmdctl->reader_detached) {
    AZ(pthread_detach(cmdctl->tp));
    cmdctl->reader_detached = 1;
  }
  return -1;
}

int ODR_Execute(int wait, const char *fmt, ...) {
  struct cmdctl *cmdctl = the_cmdctl;
  AN(cmdctl);
  AN(fmt);
  char buf[kLineSpace + 2]; /* marker, text, terminating zero */
  buf[0] = wait ? '!' : ';';
  va_list ap;
  va_start(ap, fmt);
  int buflen = vsnprintf(buf + 1, sizeof buf - 1, fmt, ap);
  va_end(ap);
  assert_(buflen >= 0);

  const size_t reclen = static_cast<size_t>(buflen) + 1;
  if (reclen > kLineSpace) {
    vtc_log(cmdctl->vl, 0,
            "VELEC_00190: Command of %zu bytes not queued, at most %zu fit: \"%.60s\"", reclen,
            kLineSpace, buf);
    return -1;
  }
  /* Exactly one line: a newline or a zero byte inside the text would run
   * part of it as a command of its own. */
  if (buflen == 0 || buf[reclen - 1] != '\n' ||
      memchr(buf + 1, '\n', static_cast<size_t>(buflen) - 1) != nullptr ||
      strlen(buf + 1) != static_cast<size_t>(buflen)) {
    vtc_log(cmdctl->vl, 0,
            "VELEC_00191: Command not queued, it must be one line ending with a newline: \"%.*s\"",
            buflen > 0 ? buflen - 1 : 0, buf + 1);
    return -1;
  }

  if (cmdctl->fds[5] < 0) {
    vtc_log(cmdctl->vl, 1, "VELEC_00314: Command not queued, the controller has finished: \"%.*s\"",
            buflen - 1, buf + 1);
    return -1;
  }
  vtc_log(cmdctl->vl, 4, "Queueing command \"%.*s\"", buflen, buf);
  ssize_t n;
  do {
    n = write(cmdctl->fds[5], buf, reclen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    vtc_log(cmdctl->vl, 0, "write(2) error for command \"%s\": %d %s\n", buf, errno,
            strerror(errno));
    return -1;
  }
  if (static_cast<size_t>(n) != reclen) {
    vtc_log(cmdctl->vl, 0, "write(2) error for command \"%s\": short write\n", buf);
    return -1;
  }
  return 0;
}

}  // extern "C"
