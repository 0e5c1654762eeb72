/*
 * OS layer reading and running: logged read and recv, line and whole-file
 * reading, running a shell command for its output, non-blocking mode, and
 * the plain descriptor and process wrappers. Any thread; the caller's log
 * handle (or odr_vl when it has none) receives the failures.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "odr.h"
#include "odr_fd.h"
#include "odr_small_file.h"
#include "vsb.h"
#include "vtc_log.h"

namespace {

constexpr size_t k_read_piece = 8192;  // bytes per read of ODR_readFile and ODR_runCommand

// Logs a failed system call without disturbing its errno. Before
// ODR_libinit there may be no handle at all; the failure is then only
// returned.
void log_failure(struct vtc_handle *vl, int lvl, const char *fmt, int err) {
  if (vl == nullptr) vl = odr_vl;
  if (vl == nullptr) return;
  vtc_log(vl, lvl, fmt, err, strerror(err));
  errno = err;
}

struct pipe_closer {
  void operator()(FILE *f) const { pclose(f); }
};

}  // namespace

extern "C" {

ssize_t ODR_read(struct vtc_handle *vl, int fd, void *buf, size_t size) {
  ssize_t n = read(fd, buf, size);
  if (n == -1) log_failure(vl, 1, "VELEC_00025: read(2) failed: %d %s", errno);
  return n;
}

ssize_t ODR_recv(struct vtc_handle *vl, int fd, void *buf, size_t size, int flags) {
  ssize_t n = recv(fd, buf, size, flags);
  if (n == -1) log_failure(vl, 1, "VELEC_00026: recv(2) failed: %d %s", errno);
  return n;
}

ssize_t ODR_readline(struct vtc_handle *vl, int fd, char *buf, size_t buflen) {
  AN(buf);
  size_t stored = 0;
  for (;;) {
    // Room is kept for the newline's terminating zero and one spare byte.
    if (buflen < 2 || stored >= buflen - 2) {
      errno = ENOBUFS;
      return -1;
    }
    char c;
    ssize_t n = ODR_read(vl, fd, &c, 1);
    if (n != 1) {
      if (n == 0) errno = 0;  // end of file before the newline
      log_failure(vl, 1, "ODR_read() error. %d %s\n", errno);
      return -1;
    }
    buf[stored++] = c;
    if (c == '\n') {
      buf[stored++] = '\0';
      return static_cast<ssize_t>(stored);
    }
  }
}

struct vsb *ODR_readFile(const char *path, ssize_t maxlen) {
  if (path == nullptr) return nullptr;
  odr_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  vsb_ptr out(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
  if (!out) return nullptr;
  char piece[k_read_piece];
  ssize_t total = 0;
  while (maxlen < 0 || total < maxlen) {
    ssize_t n = read(fd.get(), piece, sizeof piece);
    if (n == 0) break;
    if (n == -1) {
      if (errno == EINTR) continue;
      return nullptr;  // a partial file is not handed out as the whole file
    }
    if (maxlen >= 0 && total + n > maxlen) n = maxlen - total;
    if (vsb_bcat(out.get(), piece, static_cast<size_t>(n)) != 0) {
      errno = ENOMEM;
      return nullptr;
    }
    total += n;
  }
  vsb_finish(out.get());
  return out.release();
}

struct vsb *ODR_runCommand(struct vtc_handle *vl, const char *cmd) {
  AN(cmd);
  std::unique_ptr<FILE, pipe_closer> pipe(popen(cmd, "re"));
  if (!pipe) {
    int err = errno;
    struct vtc_handle *log = vl != nullptr ? vl : odr_vl;
    if (log != nullptr)
      vtc_log(log, 1, "Failed to run command %s. (%d %s)", cmd, err, strerror(err));
    errno = err;
    return nullptr;
  }
  vsb_ptr out(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
  if (!out) return nullptr;
  char piece[k_read_piece];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, pipe.get())) > 0) {
    if (vsb_bcat(out.get(), piece, n) != 0) break;  // out of memory: keep what fitted
  }
  vsb_finish(out.get());
  return out.release();
}

int ODR_nonblocking(struct vtc_handle *vl, int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1) return 0;
  int err = errno;
  if (vl != nullptr) vtc_log(vl, 0, "ODR_nonblocking(%d) error: %d %s", fd, err, strerror(err));
  errno = err;
  return -1;
}

const char *ODR_cmd_route_path(void) {
  return access("/sbin/route", F_OK) == 0 ? "/sbin/route" : "/usr/sbin/route";
}

ssize_t ODR_write(struct vtc_handle *vl, int fd, const void *buf, size_t size) {
  return write(fd, buf, size);
}

int ODR_close(int fd) { return close(fd); }

int ODR_unlink(const char *path) { return unlink(path); }

int ODR_shutdown(int sock, int how) {
  switch (how) {
    case 0:
      return shutdown(sock, SHUT_RD);
    case 1:
      return shutdown(sock, SHUT_WR);
    case 2:
      return shutdown(sock, SHUT_RDWR);
    default:
#ifdef ODR_SHUTDOWN_RETURNS_ERROR
      // The UI control library must not end its host program over a bad
      // argument from outside.
      errno = EINVAL;
      return -1;
#else
      VAS_Fail(__func__, __FILE__, __LINE__, "how is 0, 1 or 2", 0);
#endif
  }
}

FILE *ODR_popen(const char *command, const char *type) { return popen(command, type); }

int ODR_pclose(FILE *stream) { return pclose(stream); }

pid_t ODR_getpid(void) { return getpid(); }

int ODR_rand(void) { return rand(); }

int ODR_isRunAsAdmin(int *out) {
  if (out != nullptr) *out = 0;
  return geteuid() == 0 ? 1 : 0;
}

int ODR_getpagesize(void) { return 4096; }

int ODR_vdprintf(int fd, const char *fmt, va_list ap) { return vdprintf(fd, fmt, ap); }

int ODR_fwrite(int fd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vdprintf(fd, fmt, ap);
  va_end(ap);
  return r;
}

}  // extern "C"

int odr_read_small_file(const std::string &path, size_t max, std::string *out) {
  odr_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return -1;
  out->clear();
  char piece[k_read_piece];
  for (;;) {
    ssize_t n = read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (out->size() + size_t(n) > max) {
      errno = EFBIG;
      return -1;
    }
    out->append(piece, size_t(n));
  }
}
