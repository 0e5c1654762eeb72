/*
 * Handing a file to a user: the programs that run as root make their socket
 * files the desktop user's (the daemon's control socket, the service's
 * socket). Any thread; getpwnam_r keeps no shared state.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "odr.h"
#include "vas.h"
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

int ODR_group_is_private(const char *user, const char *group, char *const *members) {
  if (user == nullptr || group == nullptr || strcmp(user, group) != 0) return 0;
  for (char *const *m = members; m != nullptr && *m != nullptr; m++)
    if (strcmp(*m, user) != 0) return 0;
  return 1;
}

int ODR_log_readers(struct vtc_handle *vl, const char *user) {
  AN(user);
  gid_t gid;
  int err = ODR_user_ids(user, nullptr, &gid);
  if (err != 0) {
    vtc_log(vl, 0, "VELEC_00520: No such user %s; the logs are root's alone.", user);
    return -1;
  }
  long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? (size_t)hint : 16384);
  struct group gr;
  struct group *found = nullptr;
  while ((err = getgrgid_r(gid, &gr, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < k_scratch_max)
    scratch.resize(scratch.size() * 2);
  // A shared group (users, staff) would let its other members read them.
  if (found == nullptr || !ODR_group_is_private(user, found->gr_name, found->gr_mem)) {
    vtc_log(vl, 1, "VELEC_00521: %s's group %u is not %s's alone; the logs are root's alone.", user,
            (unsigned)gid, user);
    return -1;
  }
  ODR_set_log_group((long)gid);
  return 0;
}

}  // extern "C"
