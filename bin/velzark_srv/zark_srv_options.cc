/*
 * zark_srv_options: option reading and the user-name check.
 * Threads: main thread only (getopt keeps its state in globals).
 */
#include "zark_srv_options.h"

#include <string.h>
#include <unistd.h>

#include "vsb.h"
#include "vtc_log.h"

namespace vel {

namespace {
constexpr const char *k_optstring = "ru:";
// A refused name is shown in backslash notation, so that control characters
// in it cannot forge log lines; long names are cut in the message only.
constexpr int k_shown_name_max = 300;  // bytes
}  // namespace

bool zark_srv_user_name_ok(const char *name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
  size_t len = 0;
  for (const char *p = name; *p != '\0'; p++, len++) {
    const char c = *p;
    const bool portable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!portable || len >= k_user_name_max) return false;
  }
  return true;
}

int zark_srv_parse_options(int argc, char *argv[], zark_srv_options &opts, FILE *err,
                           struct vtc_handle *log) {
  optind = 0;  // glibc: start afresh, whoever scanned before
  for (int letter; (letter = getopt(argc, argv, k_optstring)) != -1;) {
    switch (letter) {
      case 'r':
        opts.redirect = !opts.redirect;
        break;
      case 'u':
        opts.user = optarg;
        break;
      default:
        fprintf(err, "[ERROR] Unknown option '%c'\n", letter);
        return 1;
    }
  }
  if (opts.user != nullptr && !zark_srv_user_name_ok(opts.user)) {
    vsb_ptr shown(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
    vsb_quote(shown.get(), opts.user, (int)strnlen(opts.user, k_shown_name_max));
    (void)vsb_finish(shown.get());
    vtc_log(log, 0,
            "VELEC_00280: Refused user name %s: only letters, digits, '.', '_' and '-' "
            "(not first, at most %zu) make a user name.  Exit.",
            vsb_data(shown.get()), k_user_name_max);
    return 1;
  }
  return 0;
}

}  // namespace vel
