/*
 * Time-stamped log lines on standard output. Any thread: one mutex keeps
 * each line whole.
 */
#include "signal_log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "vlck.h"

namespace vel {

namespace {

vlck_mutex g_log_mutex;  // keeps the lines of different threads whole

const char *level_text(log_level level) {
  switch (level) {
    case log_level::error:
      return "[ERROR]";
    case log_level::warn:
      return "[WARN] ";
    case log_level::info:
      break;
  }
  return "[INFO] ";
}

}  // namespace

void signal_log(log_level level, const char *fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Log lines are one line each, and a peer's text cannot steer a
  // terminal: control characters become blanks.
  for (char *p = text; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = ' ';

  timeval now;
  gettimeofday(&now, nullptr);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);

  vlck_guard lock(g_log_mutex);
  std::printf("%s.%03ld %s %s\n", stamp, static_cast<long>(now.tv_usec / 1000), level_text(level),
              text);
  std::fflush(stdout);
}

}  // namespace vel
