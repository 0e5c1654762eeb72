/*
 * Pid file: a file holding the process id in decimal without a newline,
 * locked for as long as the process keeps it open, so that it doubles as the
 * program's single-instance lock. Any thread; one handle per process in
 * practice.
 */
#include "vpf.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "odr.h"
#include "odr_fd.h"

namespace {
constexpr size_t k_path_size = 4097;   // a path of up to 4096 characters and its zero
constexpr size_t k_pid_text_max = 15;  // bytes read back from a pid file
}  // namespace

struct vpf_fh {
  int pf_fd;  // -1 after a release that keeps the handle
  char pf_path[k_path_size];
  dev_t pf_dev;
  ino_t pf_ino;
};

extern "C" {

struct vpf_fh *VPF_Open(const char *path, mode_t mode, pid_t *pidptr) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  size_t len = strnlen(path, k_path_size);
  if (len >= k_path_size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::unique_ptr<vpf_fh> pfh(new (std::nothrow) vpf_fh{});
  if (!pfh) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(pfh->pf_path, path, len + 1);

  // The truncation happens only once the lock is ours, so a second instance
  // that fails here leaves the first one's pid in place.
  odr_fd fd(ODR_flopen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode));
  if (!fd.valid()) {
    if (errno == EAGAIN && pidptr != nullptr) {
      int err = VPF_ReadPid(path, pidptr);
      errno = err == 0 ? EEXIST : err;
    }
    return nullptr;
  }
  // The mode is set here, not left to the umask or to an earlier file: a
  // pid file that others may open is one they may read-lock, and a read
  // lock held by anyone keeps every later instance from starting.
  struct stat sb;
  if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &sb) != 0) {
    int err = errno;
    unlink(path);
    errno = err;
    return nullptr;
  }
  pfh->pf_dev = sb.st_dev;
  pfh->pf_ino = sb.st_ino;
  pfh->pf_fd = fd.release();
  return pfh.release();
}

int VPF_Write(struct vpf_fh *pfh) {
  int err = VPF_Check(pfh);
  if (err != 0) {
    // Not our file (any more): leave it alone.
    errno = err;
    return -1;
  }
  char text[16];
  int len = snprintf(text, sizeof text, "%u", static_cast<unsigned>(getpid()));
  if (ftruncate(pfh->pf_fd, 0) == 0) {
    ssize_t n = pwrite(pfh->pf_fd, text, static_cast<size_t>(len), 0);
    if (n == len) return 0;
    if (n >= 0) errno = ENOSPC;
  }
  err = errno;
  VPF_Release(pfh, 0);
  errno = err;
  return -1;
}

int VPF_ReadPid(const char *path, pid_t *pidptr) {
  if (path == nullptr || pidptr == nullptr) return EINVAL;
  odr_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  char text[k_pid_text_max + 1];
  ssize_t n = read(fd.get(), text, k_pid_text_max);
  if (n == -1) return errno;
  fd.reset();
  text[n] = '\0';

  // Only a complete positive number is a pid: 0 or a negative value would
  // make a kill(2) probe address a whole process group.
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (n == 0 || end == text || *end != '\0' || errno == ERANGE || value <= 0 || value > INT_MAX)
    return EINVAL;
  *pidptr = static_cast<pid_t>(value);
  return 0;
}

int VPF_Check(struct vpf_fh *pfh) {
  if (pfh == nullptr || pfh->pf_fd == -1) return EINVAL;
  struct stat sb;
  if (fstat(pfh->pf_fd, &sb) != 0) return EINVAL;
  if (sb.st_dev != pfh->pf_dev || sb.st_ino != pfh->pf_ino) return EINVAL;
  return 0;
}

int VPF_Release(struct vpf_fh *pfh, int freeit) {
  // A handle already released without being freed (VPF_Write does that on
  // failure) can still be freed by its owner.
  if (pfh != nullptr && pfh->pf_fd == -1 && freeit) {
    delete pfh;
    return 0;
  }
  int err = VPF_Check(pfh);
  if (err != 0) {
    errno = err;
    return -1;
  }
  int result = 0;
  // Remove the name only while it still names our file: if it was removed
  // and another instance has locked a new one there, that one is not ours.
  struct stat by_name;
  if (stat(pfh->pf_path, &by_name) == 0 && by_name.st_dev == pfh->pf_dev &&
      by_name.st_ino == pfh->pf_ino) {
    if (unlink(pfh->pf_path) != 0) {
      err = errno;
      result = -1;
    }
  }
  if (close(pfh->pf_fd) != 0 && result == 0) {
    err = errno;
    result = -1;
  }
  if (freeit)
    delete pfh;
  else
    pfh->pf_fd = -1;
  if (result != 0) errno = err;
  return result;
}

int VPF_Take(const char *path, mode_t mode, struct vpf_fh **pfh) {
  *pfh = nullptr;
  struct vpf_fh *taken = VPF_Open(path, mode, nullptr);
  if (taken == nullptr) return errno == EAGAIN ? VPF_HELD : VPF_OPEN_FAILED;
  if (VPF_Write(taken) != 0) {
    int err = errno;
    VPF_Release(taken, 1);
    errno = err;
    return VPF_WRITE_FAILED;
  }
  *pfh = taken;
  return VPF_TAKEN;
}

int VPF_Holder(const char *path, pid_t *pidptr) {
  if (path == nullptr || pidptr == nullptr) return EINVAL;
  // F_GETLK does not look at the access mode, so a read-only descriptor can
  // ask about the holder's write lock. Closing it drops no lock: this
  // process holds none on the file (it would not be asking otherwise).
  odr_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.get(), F_GETLK, &lock) != 0) return errno;
  // An instance holds a write lock; a read lock is somebody else's, and
  // naming its holder would have that process taken for the program.
  if (lock.l_type != F_WRLCK || lock.l_pid <= 0) return ESRCH;
  *pidptr = lock.l_pid;
  return 0;
}

}  // extern "C"
