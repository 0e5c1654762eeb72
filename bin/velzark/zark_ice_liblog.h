/*
 * zark_ice_liblog: the ICE library's log lines (libnice's, which it writes
 * through GLib's log, and the adapter's own) to the one process-wide handler
 * of zark_ice_set_log_handler, filtered by zark_ice_set_log_level.
 * Threads: any thread that logs; the handler and the level are atomics.
 */
#ifndef ZARK_ICE_LIBLOG_H
#define ZARK_ICE_LIBLOG_H

namespace vel {

// Routes libnice's GLib log domains to the handler; once per process.
void zark_ice_install_log_bridge();

// One line of the adapter itself, level as in zark_ice_log_level.
void zark_ice_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vel

#endif
