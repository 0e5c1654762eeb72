/*
 * zark_srv_options: the service's command line ("ru:") and the check of the
 * desktop user's name, which ends up in the shell command line that starts
 * the daemon.
 * Threads: main thread, at start-up.
 */
#ifndef ZARK_SRV_OPTIONS_H
#define ZARK_SRV_OPTIONS_H

#include <stdio.h>

struct vtc_handle;

namespace vel {

struct zark_srv_options {
  bool redirect = false;       // -r, a toggle
  const char *user = nullptr;  // -u, borrowed from the command line; the last one wins
};

// Reads the options with getopt(3) from argv[1] on. Returns 0 to go on, or
// the status to exit with (1): after "[ERROR] Unknown option '%c'" on err for
// a letter getopt does not accept (an unknown one, or -u without its name),
// or after a log line through log for a refused user name.
int zark_srv_parse_options(int argc, char *argv[], zark_srv_options &opts, FILE *err,
                           struct vtc_handle *log);

// A plain portable user name: 1 to k_user_name_max letters, digits, '.',
// '_' and '-', not starting with '-'. Nothing else may reach the shell.
inline constexpr size_t k_user_name_max = 255;  // characters
bool zark_srv_user_name_ok(const char *name);

}  // namespace vel

#endif
