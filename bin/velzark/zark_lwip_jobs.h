/*
 * zark_lwip_jobs: the stack glue's two periodic jobs, kept apart from the
 * timer wheel that drives them: the proxies' session statistics and the
 * flush of their queued access-log lines into the day's file.
 * Threads: the back-end thread of zark_lwip (or a test's own).
 */
#ifndef ZARK_LWIP_JOBS_H
#define ZARK_LWIP_JOBS_H

#include <stddef.h>

struct vtc_handle;

namespace vel {

class zark_lwip_proxy;

// How often the back-end runs the two jobs, in ticks of the process clock
// (times(2), 100 per second). The daemon keeps these; a test harness asks
// for a shorter flush, so that its run need not wait for the lines.
struct zark_lwip_job_periods {
  int stat_ticks = 6000;        // 60 s
  int access_log_ticks = 1000;  // 10 s
};

// Access-log file names: one file per UTC day in the working directory.
#define ZARK_LWIP_ACCESS_LOG_FMT "velzark_access_log-%s.txt"
#define ZARK_LWIP_ACCESS_LOG_DATE_FMT "%Y%m%d"

// The access-log file name for the UTC day of t (seconds since the epoch).
// Returns buf.
char *zark_lwip_access_log_name(char *buf, size_t buflen, double t);

// Every proxy (nulls skipped, in the order given) logs its session count.
void zark_lwip_log_stats(zark_lwip_proxy *const *proxies, size_t n);

// Opens the access-log file of the UTC day of now for appending (creating
// it), lets every proxy (nulls skipped, in order) write its queued lines
// and closes it. Returns 0, or -1 when the file could not be opened: that
// is logged on vl and the lines stay queued for the next run.
int zark_lwip_flush_access_log(struct vtc_handle *vl, zark_lwip_proxy *const *proxies, size_t n,
                               double now);

}  // namespace vel

#endif
