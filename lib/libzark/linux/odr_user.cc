/*
 * Handing a file to a user: the programs that run as root make their socket
 * files the desktop user's (the daemon's control socket, the service's
 * socket). Any thread; getpwnam_r keeps no shared state.
 */
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "odr.h"
#include "vtc_log.h"

namespace {
// getpwnam_r's scratch space grows up to this size for very long entries.
constexpr size_t k_scratch_max = 1u << 20;  // bytes
}  // namespace

extern "C" {

int ODR_user_ids(const char *user, uid_t *uid, gid_t *gid) {
  AN(user);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? (size_t)hint : 16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  int err;
  while ((err = getpwnam_r(user, &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < k_scratch_max)
    scratch.resize(scratch.size() * 2);
  if (found == nullptr) return err != 0 ? err : -1;
  if (uid != nullptr) *uid = found->pw_uid;
  if (gid != nullptr) *gid = found->pw_gid;
  return 0;
}

int ODR_chown_to_user(struct vtc_handle *vl, const char *path, const char *user, uid_t *uid) {
  AN(path);
  AN(user);
  uid_t found_uid;
  int err = ODR_user_ids(user, &found_uid, nullptr);
  if (err != 0) {
    if (err > 0)
      vtc_log(vl, 0, "VELEC_00315: getpwnam(%s) failed: %d %s; %s stays owned by root.", user, err,
              strerror(err), path);
    else
      vtc_log(vl, 0, "VELEC_00316: No such user %s; %s stays owned by root.", user, path);
    return -1;
  }
  if (chown(path, found_uid, (gid_t)-1) != 0) {
    vtc_log(vl, 0, "VELEC_00317: chown(%s, %s) failed: %d %s; it stays owned by root.", path, user,
            errno, strerror(errno));
    return -1;
  }
  vtc_log(vl, 3, "%s is owned by %s (uid %u).", path, user, (unsigned)found_uid);
  if (uid != nullptr) *uid = found_uid;
  return 0;
}

}  // extern "C"
