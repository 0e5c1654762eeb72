/*
 * What velzarkctl knows about the daemon: the service's answer and the
 * daemon's status file, parsed and rendered as text or JSON. No I/O.
 */
#ifndef CTL_STATUS_H
#define CTL_STATUS_H

#include <optional>
#include <string>
#include <string_view>

namespace velzarkctl {

// The privileged service's answer to the status query, with what the
// caller found out when there was none.
enum class service_answer {
  daemon_running,      // "-s 200"
  daemon_not_running,  // answered, without "-s 200"
  not_running,         // no service: no socket file, or nobody listening on it
  not_permitted,       // this user may not connect to the service's socket
  no_answer,           // connected, but no usable reply
};

// The daemon's status file, members looked up by name.
struct status_file {
  bool client_running = false;
  bool client_connected = false;
  bool client_encrypted = false;  // absent in files of daemons before it: false
  std::string client_local_ip;
  std::string client_peer_ip;
  bool server_running = false;
  bool server_listening = false;
};

// Parses the file's text; on failure says why in *error.
std::optional<status_file> parse_status_file(std::string_view text, std::string *error);

struct status_report {
  service_answer service = service_answer::no_answer;
  std::optional<status_file> file;  // none if it could not be read or parsed
  std::string file_error;           // why not
};

// "client", "server", "idle" (the daemon has not taken its first command),
// "none" (the daemon does not run) or "unknown" (no status file).
const char *mode_name(const status_report &r);

// One "name: value" line each, for people.
std::string render_text(const status_report &r);
// One JSON object with a newline, for scripts.
std::string render_json(const status_report &r);

}  // namespace velzarkctl

#endif
