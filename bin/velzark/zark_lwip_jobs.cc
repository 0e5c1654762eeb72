/*
 * zark_lwip_jobs: statistics and access-log flush (see the header).
 * Threads: the back-end thread of zark_lwip. The proxies take their own
 * access-log locks while they drain.
 */
#include "zark_lwip_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "odr.h"
#include "vtc_log.h"
#include "vtim.h"
#include "zark_lwip_proxy.h"

namespace vel {

namespace {

struct file_closer {
  void operator()(FILE *fp) const { fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

}  // namespace

char *zark_lwip_access_log_name(char *buf, size_t buflen, double t) {
  char date[VTIM_FORMAT_SIZE];
  VTIM_format(date, ZARK_LWIP_ACCESS_LOG_DATE_FMT, t);
  snprintf(buf, buflen, ZARK_LWIP_ACCESS_LOG_FMT, date);
  return buf;
}

void zark_lwip_log_stats(zark_lwip_proxy *const *proxies, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (proxies[i] != nullptr) proxies[i]->log_stat();
  }
}

int zark_lwip_flush_access_log(struct vtc_handle *vl, zark_lwip_proxy *const *proxies, size_t n,
                               double now) {
  char path[4096];
  zark_lwip_access_log_name(path, sizeof(path), now);
  // The day's file is made even when no line is queued. Its lines name
  // other people's destinations: root's and the desktop user's alone,
  // whatever the umask.
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) (void)ODR_log_file_mode(fd);
  file_ptr fp(fd >= 0 ? fdopen(fd, "a+") : nullptr);
  if (!fp) {
    int e = errno;
    if (fd >= 0) close(fd);
    vtc_log(vl, 0, "fopen(3) failed: %d %s", e, strerror(e));
    return -1;
  }
  for (size_t i = 0; i < n; i++) {
    if (proxies[i] != nullptr) proxies[i]->drain_access_log(fp.get());
  }
  return 0;
}

}  // namespace vel
