/*
 * zark_ice_liblog: library log lines to the process-wide handler (see
 * zark_ice_liblog.h). Any thread.
 */
#include "zark_ice_liblog.h"

#include <nice/debug.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "zark_ice.h"

namespace vel {

namespace {

// Longest line of the adapter itself; longer ones are cut.
constexpr size_t k_log_line_max = 1024;

// libnice writes through GLib's log with these domains.
constexpr const char *k_nice_log_domains[] = {
    "libnice",        "libnice-verbose",   "libnice-stun",
    "libnice-socket", "libnice-pseudotcp", "libnice-pseudotcp-verbose",
};

std::atomic<zark_ice_log_cb> g_log_handler{nullptr};
std::atomic<int> g_log_level{ZARK_ICE_LOG_WARN};

void emit(int level, const char *message) {
  if (level < g_log_level.load(std::memory_order_relaxed)) return;
  zark_ice_log_cb handler = g_log_handler.load();
  if (handler != nullptr)
    handler(level, message);
  else
    fprintf(stderr, "ice: %s\n", message);
}

void glib_log_bridge(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
  int level;
  if (flags & G_LOG_LEVEL_ERROR)
    level = ZARK_ICE_LOG_FATAL;
  else if (flags & G_LOG_LEVEL_CRITICAL)
    level = ZARK_ICE_LOG_ERROR;
  else if (flags & G_LOG_LEVEL_WARNING)
    level = ZARK_ICE_LOG_WARN;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    level = ZARK_ICE_LOG_INFO;
  else if (domain != nullptr && (strstr(domain, "verbose") || strstr(domain, "stun")))
    level = ZARK_ICE_LOG_VERBOSE;  // packet-level detail
  else
    level = ZARK_ICE_LOG_DEBUG;
  emit(level, message != nullptr ? message : "");
}

// libnice formats its debug lines only when asked to; ask only when someone
// listens at that level, they are many.
void apply_library_debug(int level) {
  if (level <= ZARK_ICE_LOG_VERBOSE) {
    nice_debug_enable(TRUE);
  } else if (level == ZARK_ICE_LOG_DEBUG) {
    nice_debug_disable(TRUE);
    nice_debug_enable(FALSE);
  } else {
    nice_debug_disable(TRUE);
  }
}

}  // namespace

void zark_ice_install_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char *domain : k_nice_log_domains)
      g_log_set_handler(domain,
                        GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        glib_log_bridge, nullptr);
  });
}

void zark_ice_log(int level, const char *fmt, ...) {
  if (level < g_log_level.load(std::memory_order_relaxed)) return;
  char line[k_log_line_max];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  emit(level, line);
}

void zark_ice_set_log_handler(zark_ice_log_cb handler) {
  zark_ice_install_log_bridge();
  g_log_handler = handler;
}

void zark_ice_set_log_level(int level) {
  zark_ice_install_log_bridge();
  g_log_level = level;
  apply_library_debug(level);
}

}  // namespace vel
