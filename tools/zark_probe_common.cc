/*
 * zark_probe_common: the process set-up and common options shared by the
 * peer test tools (see zark_probe_common.h).
 *
 * Threads: the main thread, at start.
 */
#include "zark_probe_common.h"

#include <signal.h>
#include <stdlib.h>

#include "cmdctl.h"
#include "vas.h"
#include "vhttps.h"
#include "zark.h"
#include "zark_ice.h"
#include "zark_ice_log.h"

namespace vel {

std::vector<struct option> zark_probe_longopts(std::initializer_list<struct option> own) {
  std::vector<struct option> all(own);
  all.push_back({"country", required_argument, nullptr, 'c'});
  all.push_back({"local-ip", required_argument, nullptr, 'l'});
  all.push_back({"server", required_argument, nullptr, 's'});
  all.push_back({"timeout", required_argument, nullptr, 't'});
  all.push_back({"encrypt", no_argument, nullptr, 'e'});
  all.push_back({"help", no_argument, nullptr, 'h'});
  all.push_back({nullptr, 0, nullptr, 0});
  return all;
}

int zark_probe_common_option(int ch, const char *arg, zark_probe_options *o) {
  switch (ch) {
    case 'c':
      o->country = arg;
      return 1;
    case 'l':
      o->local_ip = arg;
      return 1;
    case 's':
      o->server = arg;
      return 1;
    case 't':
      o->timeout = atoi(arg);
      return 1;
    case 'e':
      o->encrypt = true;
      return 1;
    case 'v':
      o->verbose_raise++;
      return 1;
    default:
      return 0;
  }
}

void zark_probe_usage_common(FILE *out) {
  fprintf(out,
          "  --server    signalling server (default the built-in one)\n"
          "  --timeout   seconds for the whole run (default 120)\n"
          "  --encrypt   announce a key; encrypt when the peer announces one too\n"
          "              (default: the published protocol, plain)\n");
}

void zark_probe_process_init(unsigned verbose_raise) {
  signal(SIGPIPE, SIG_IGN);
  // Set before the first thread starts: every thread reads it unlocked.
  vtc_verbose += verbose_raise;
  // Host routes are removed through the command controller, as in the
  // daemon; it must be forked while the process has one thread.
  if (ODR_cmdctl() != 0) exit(1);
  VHTTPS_init();
  zark_log = vtc_logopen("zark", nullptr);
  AN(zark_log);
  zark_ice_set_log_handler(zark_juice_log_handler);
}

}  // namespace vel
