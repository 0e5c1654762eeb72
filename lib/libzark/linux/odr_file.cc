/*
 * ODR_flopen: open a file and hold a whole-file record lock on it, the base
 * of pid files and mapping files. Any thread; the lock belongs to the
 * process and lasts while the descriptor is open.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "odr.h"
#include "odr_fd.h"

namespace {

int lock_whole_file(int fd, bool writing, bool wait) {
  struct flock lock = {};
  lock.l_type = writing ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however the file grows
  if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0) return 0;
  // POSIX allows either error for a lock held elsewhere; callers test EAGAIN.
  if (errno == EACCES) errno = EAGAIN;
  return -1;
}

}  // namespace

extern "C" {

int ODR_flopen(const char *path, int flags, mode_t mode) {
  AN(path);
  // Truncating before the lock is ours would wipe the holder's content.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int open_flags = (flags & ~O_TRUNC) | O_CLOEXEC;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  const bool wait = (flags & O_NONBLOCK) == 0;

  for (;;) {
    odr_fd fd(open(path, open_flags, mode));
    if (!fd.valid()) return -1;
    if (lock_whole_file(fd.get(), writing, wait) != 0) return -1;

    // While we waited for the lock the holder may have removed or replaced
    // the file; a lock on an unlinked file guards nothing, so start again.
    struct stat by_name, by_fd;
    if (fstat(fd.get(), &by_fd) != 0) return -1;
    if (stat(path, &by_name) != 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (by_name.st_dev != by_fd.st_dev || by_name.st_ino != by_fd.st_ino) continue;

    if (truncate && ftruncate(fd.get(), 0) != 0) return -1;
    return fd.release();
  }
}

}  // extern "C"
