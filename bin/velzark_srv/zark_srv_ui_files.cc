/*
 * zark_srv_ui_files: hands the desktop program's files to the desktop user.
 * Threads: main thread, at start-up.
 */
#include "zark_srv_ui_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "odr.h"
#include "odr_fd.h"
#include "vtc_log.h"

namespace vel {

namespace {

// O_NOFOLLOW: a link planted at the name is never followed to a file
// elsewhere; O_NONBLOCK: a FIFO does not hold the service up.
int hand_one(struct vtc_handle *log, const char *name, mode_t mode, uid_t uid, gid_t gid) {
  odr_fd fd(open(name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    vtc_log(log, 0, "VELEC_00281: Could not prepare %s for the desktop user: %d %s", name, errno,
            strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    vtc_log(log, 0, "VELEC_00281: Could not prepare %s for the desktop user: not a regular file",
            name);
    return -1;
  }
  if (fchown(fd.get(), uid, gid) != 0 || fchmod(fd.get(), mode) != 0) {
    vtc_log(log, 0, "VELEC_00281: Could not prepare %s for the desktop user: %d %s", name, errno,
            strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int zark_srv_hand_ui_files(struct vtc_handle *log, const char *user) {
  uid_t uid;
  gid_t gid;
  if (ODR_user_ids(user, &uid, &gid) != 0) {
    vtc_log(log, 0, "VELEC_00297: No such user %s; the desktop program's files stay root's.", user);
    return -1;
  }
  int handed = 0;
  for (const zark_srv_ui_file &f : k_ui_files) {
    if (hand_one(log, f.name, f.mode, uid, gid) == 0) handed++;
  }
  vtc_log(log, 3, "%d files of the desktop program are owned by %s.", handed, user);
  return handed;
}

}  // namespace vel
