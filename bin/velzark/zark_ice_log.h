/*
 * zark_ice_log: carries the ICE library's log lines into the daemon's main
 * log "zark". Registered once at start-up with zark_ice_set_log_handler.
 * Threads: whichever thread the library logs from (mostly the library
 * thread); the log handle has its own lock.
 */
#ifndef ZARK_ICE_LOG_H
#define ZARK_ICE_LOG_H

struct vtc_handle;

namespace vel {

// The daemon's main log handle "zark", opened by the entry point.
extern struct vtc_handle *zark_log;

// Library level 0 verbose -> 4, 1 debug -> 3, 2 info -> 2, 3 warning -> 1,
// 4 error and 5 fatal -> 0, anything else -> 2; the message is written as is.
void zark_juice_log_handler(int level, const char *message);

}  // namespace vel

#endif
