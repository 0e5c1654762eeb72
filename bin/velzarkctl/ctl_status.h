/*
 * What velzarkctl knows about the daemon: the service's answer and the
 * daemon's status file, parsed and rendered as text or JSON. No I/O.
 */
#ifndef CTL_STATUS_H
#define CTL_STATUS_H

#include <optional>
#include <string>
#include <string_view>

#include "zark_status_format.h"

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
using status_file = vel::zark_status_values;

// Parses the file's text; on failure says why in *error. The six members
// that every daemon writes must be there; a later one that an older daemon
// does not write counts as its default.
std::optional<status_file> parse_status_file(std::string_view text, std::string *error);

struct status_report {
  service_answer service = service_answer::no_answer;
  std::optional<status_file> file;  // none if it could not be read or parsed
  std::string file_error;           // why not
};

// Client mode is on and has given up connecting ("client_error").
bool client_failed(const status_file &f);

// "client", "server", "idle" (the daemon has not taken its first command),
// "none" (the daemon does not run) or "unknown" (no status file).
const char *mode_name(const status_report &r);

// One "name: value" line each, for people.
std::string render_text(const status_report &r);
// One JSON object with a newline, for scripts.
std::string render_json(const status_report &r);

}  // namespace velzarkctl

#endif
