/*
 * zark_opaque: control command parsing, the routes pinned at construction,
 * and mode switching (see zark_opaque.h for the modes).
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
#include "zark_ctl_proto.h"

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
  if (strcmp(av[1], k_cmd_client_start) == 0) {
    // A start without a country code names no exit node to ask for; an
    // empty word ("", or a comma after a blank) names none either.
    if (av[2] == nullptr || av[2][0] == '\0') return cmd;
    // A third word other than the one known, or a fourth, is a request this
    // daemon does not understand; guessing at it could drop a requirement.
    if (av[3] != nullptr && (strcmp(av[3], k_cmd_word_encrypted) != 0 || av[4] != nullptr))
      return cmd;
    cmd.what = zark_command::kind::client_start;
    cmd.country = av[2];
    cmd.require_encryption = av[3] != nullptr;
  } else if (strcmp(av[1], k_cmd_client_stop) == 0) {
    cmd.what = zark_command::kind::client_stop;
  } else if (strcmp(av[1], k_cmd_server_start) == 0) {
    cmd.what = zark_command::kind::server_start;
  }
  return cmd;
}

std::string zark_signal_host(std::string_view host_port, std::string *port) {
  *port = "443";
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::string(host_port.substr(1));
    if (close + 1 < host_port.size() && host_port[close + 1] == ':')
      *port = std::string(host_port.substr(close + 2));
    return std::string(host_port.substr(1, close - 1));
  }
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::string(host_port);
  *port = std::string(host_port.substr(colon + 1));
  return std::string(host_port.substr(0, colon));
}

zark_opaque::zark_opaque(std::unique_ptr<zark_opaque_platform> platform)
    : m_log(vtc_logopen("opaque", nullptr)), m_platform(std::move(platform)) {
  AN(m_log);
  AN(m_platform.get());
  if (m_platform->get_default_gateway() != 0)
    vtc_log(m_log, 0, "VELEC_00070: get_default_gateway() failed.");
  pin_signal_server_routes();
  m_server = m_platform->make_server_manager();
  AN(m_server.get());
}

zark_opaque::~zark_opaque() {
  shutdown();
  m_server.reset();
  vtc_logclose(m_log);
}

void zark_opaque::shutdown() {
  if (m_shut_down) return;
  m_shut_down = true;
  stop_client_mode();
  if (m_server) {
    m_server->stop();
    m_platform->set_server_running(false);
  }
}

// Once client mode sends everything into the tunnel, the signalling server
// must stay reachable through the default gateway. A route left by an
// earlier run is replaced.
void zark_opaque::pin_signal_server_routes() {
  m_signal_addresses = m_platform->signal_server_ipv4();
  follow_gateway();
}

void zark_opaque::follow_gateway() {
  for (const std::string &address : m_signal_addresses) {
    m_platform->route_del_host(address);
    m_platform->route_add_host(address);
  }
}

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
    case zark_command::kind::client_stop:
    case zark_command::kind::server_start:
      break;
  }
  if (m_shut_down) {
    vtc_log(zark_log, 1, "VELEC_00307: Shutting down: \"%s\" ignored.", text);
    return;
  }
  switch (cmd.what) {
    case zark_command::kind::client_start:
      start_client_mode(cmd.country, cmd.require_encryption);
      return;
    default:
      start_server_mode();
      return;
  }
}

void zark_opaque::start_client_mode(const std::string &country, bool require_encryption) {
  vtc_log(zark_log, 2, "Stopping the server mode.");
  m_server->stop();
  m_platform->set_server_running(false);
  if (m_client) {
    // The running client keeps the country it was started with.
    vtc_log(zark_log, 2, "Already in the client mode.");
    return;
  }
  vtc_log(zark_log, 2, "Starting the client mode%s.",
          require_encryption ? " (an encrypted tunnel is required)" : "");
  m_platform->client_wanted(country, require_encryption);
  m_client = m_platform->make_client_manager(country, require_encryption);
  AN(m_client.get());
  // The mode is marked before its worker starts: marking it clears
  // "client_connected", which a quick worker may already have set.
  m_platform->set_client_running(true);
  m_client->start();
}

void zark_opaque::stop_client_mode() {
  if (m_client) {
    vtc_log(zark_log, 2, "Stopping the client mode.");
    m_client.reset();  // waits for its worker; its routes and device are gone after this
    m_platform->set_client_running(false);
  }
  // Also without a client: a block left by a daemon that died goes here.
  m_platform->client_unwanted();
}

void zark_opaque::start_server_mode() {
  stop_client_mode();
  vtc_log(zark_log, 2, "Starting the server mode.");
  // Marked before the worker starts, so that no status file shows a server
  // that listens but is not running (readers take that for no mode at all).
  m_platform->set_server_running(true);
  m_server->start();
}

}  // namespace vel
