/*
 * zark_opaque: control command parsing and (later) mode switching.
 * The command handler writes through the daemon's main log "zark"; the
 * object's own "opaque" handle serves its construction.
 * Threads: main thread only.
 */
#include "zark_opaque.h"

#include <string.h>

#include <memory>

#include "vas.h"
#include "vav.h"
#include "vtc_log.h"
#include "zark.h"

namespace vel {

namespace {
struct word_list_deleter {
  void operator()(char **argv) const { VAV_Free(argv); }
};
using word_list = std::unique_ptr<char *, word_list_deleter>;
}  // namespace

zark_command zark_command_parse(const char *text) {
  zark_command cmd;
  int argc = 0;
  word_list argv(VAV_Parse(text, &argc, ARGV_COMMA));
  if (!argv) {
    cmd.what = zark_command::kind::no_memory;
    return cmd;
  }
  char **av = argv.get();
  if (av[0] != nullptr) {
    cmd.what = zark_command::kind::parse_error;
    cmd.error = av[0];
    return cmd;
  }
  if (av[1] == nullptr) return cmd;  // no word: unknown
  if (strcmp(av[1], "client_start") == 0) {
    cmd.what = zark_command::kind::client_start;
    // A start without a code behaves like the daemon's own start with -c alone.
    cmd.country = av[2] != nullptr ? av[2] : k_country_none;
  } else if (strcmp(av[1], "client_stop") == 0) {
    cmd.what = zark_command::kind::client_stop;
  } else if (strcmp(av[1], "server_start") == 0) {
    cmd.what = zark_command::kind::server_start;
  }
  return cmd;
}

zark_opaque::zark_opaque() : m_log(vtc_logopen("opaque", nullptr)) {
  AN(m_log);
  // Still to come here: look up the default gateway, pin host routes for the
  // signalling server, create the peer server manager.
}

zark_opaque::~zark_opaque() { vtc_logclose(m_log); }

void zark_opaque::zark_slt_zarkctl(const char *text) {
  zark_command cmd = zark_command_parse(text);
  switch (cmd.what) {
    case zark_command::kind::no_memory:
      vtc_log(zark_log, 0, "VELEC_00062: OOM");
      return;
    case zark_command::kind::parse_error:
      vtc_log(zark_log, 0, "VELEC_00063: %s", cmd.error.c_str());
      return;
    case zark_command::kind::unknown:
      vtc_log(zark_log, 0, "VELEC_00064: Unknown message %s", text);
      return;
    case zark_command::kind::client_start:
      start_client_mode(cmd.country);
      return;
    case zark_command::kind::client_stop:
    case zark_command::kind::server_start:
      start_server_mode();
      return;
  }
}

// Until the peer managers exist, a mode switch only says what it would do.
void zark_opaque::start_client_mode(const std::string &country) {
  vtc_log(zark_log, 2, "Client mode for country %s requested; peer client not available yet.",
          country.c_str());
}

void zark_opaque::start_server_mode() {
  vtc_log(zark_log, 2, "Server mode requested; peer server not available yet.");
}

}  // namespace vel
