/*
 * velzarkctl's link to the service and the daemon, through libzark.so: the
 * status query (also whether the daemon still runs), the two control
 * datagrams and the status file. The library's log lines are caught here rather than printed,
 * and turned into the causes below.
 * Threads: the main thread only.
 */
#ifndef CTL_LINK_H
#define CTL_LINK_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "ctl_status.h"

namespace velzarkctl {

enum class send_result {
  sent,
  no_daemon,      // no control socket, or nobody bound to it
  not_permitted,  // this user may not send to the control socket
  failed,         // any other failure; see detail()
};

namespace daemon_link {

// Enters the working directory (dir, or the installed one when null) and
// catches the library's log. False, with the reason in *error, when the
// directory does not exist: nothing of the product has run here.
bool init(const char *dir, std::string *error);

service_answer ask_service();
// require_encryption: "client_start CC encrypted".
send_result send_client_start(const std::string &country, bool require_encryption);
send_result send_client_stop();
// The text of the last failure of a request, for messages.
const std::string &detail();

// The status file; none, with the reason in *error, if unreadable or bad.
std::optional<status_file> read_status(std::string *error);

// Whether the service says the daemon does not run (false while it runs or
// when that cannot be told).
bool daemon_gone();

}  // namespace daemon_link

}  // namespace velzarkctl

#endif
