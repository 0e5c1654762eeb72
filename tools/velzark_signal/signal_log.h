/*
 * Log lines of the reference signalling server: one line per call on
 * standard output, "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] text" in UTC, flushed at
 * once. Any thread; lines never interleave.
 */
#ifndef VELZARK_SIGNAL_SIGNAL_LOG_H
#define VELZARK_SIGNAL_SIGNAL_LOG_H

namespace vel {

enum class log_level { error = 0, warn = 1, info = 2 };

void signal_log(log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vel

#endif
