/*
 * zark_ice_log: the ICE library's log lines into the main log (see
 * zark_ice_log.h). Any thread.
 */
#include "zark_ice_log.h"

#include "vtc_log.h"

namespace vel {

namespace {

int daemon_level(int library_level) {
  switch (library_level) {
    case 0:
      return 4;  // verbose
    case 1:
      return 3;  // debug
    case 2:
      return 2;  // info
    case 3:
      return 1;  // warning
    case 4:      // error
    case 5:
      return 0;  // fatal
    default:
      return 2;
  }
}

}  // namespace

void zark_juice_log_handler(int level, const char *message) {
  // Lines the library writes before the main log is open have nowhere to go.
  if (zark_log == nullptr) return;
  vtc_log(zark_log, daemon_level(level), "%s", message != nullptr ? message : "");
}

}  // namespace vel
